// The reading loop (placeholder until the reader lands).
void read_bulletins(int) {}
