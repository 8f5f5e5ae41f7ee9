// The index file.
