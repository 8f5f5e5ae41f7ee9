// Standard output in large blocks for the console programs that print a line per bulletin
// (kov_addp, kovdelp): into a file or a pipe it is written as a 64 KiB buffer fills; a
// terminal keeps its lines as they come.
#pragma once

// Call before the first output.
void write_output_in_blocks_unless_terminal();
