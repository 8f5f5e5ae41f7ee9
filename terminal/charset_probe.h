// Choosing the caller's charset once the line is open: by the `charset` line of kov.ctl, and
// for `auto` by asking the caller's terminal.  The question is a cursor-position report, a
// two-byte UTF-8 character, another report, and a wipe of the line: a UTF-8 terminal moves
// one column for the character, any other terminal two.  No two answers within a second
// mean code page 437.  Nothing of it reaches the local screen.
#pragma once

constexpr int kProbeWaitMs = 1000;  // how long the door waits for the terminal's answers

// Sets door_settings.line_utf8; keys typed during the question are kept for the door.
// Only remote calls have a line to ask; a local one stays at code page 437 there.
void choose_line_charset();
