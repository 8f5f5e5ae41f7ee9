// The reading loop (placeholder until the reader lands).
#include "reader/reader.h"
void read_bulletins(int) {}
void show_text_file(const char*) {}
