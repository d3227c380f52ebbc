# Text markup, text and clock fields, line drawing and band output.
