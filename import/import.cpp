// The import run.
