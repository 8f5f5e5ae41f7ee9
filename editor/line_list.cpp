// The line list of one bulletin.
