# Layout records, fields, rendering and field handlers.
