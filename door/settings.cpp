// The door's program-wide settings.
