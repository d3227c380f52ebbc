# Shared heap, handle table, segments and process list, npers store, context stacks.
