// Deleting and packing.
