# Kernel objects, handle cache, named locks, lock files, start and stop.
