// The caller-input filter: turns the raw bytes a caller's terminal sends into the keys the
// door's menus, prompts and the editor act on.
//
// Modern terminals send DEL for backspace, CR LF for Enter, and multi-byte escape sequences for
// cursor and function keys.  The filter makes DEL a backspace, drops the LF that follows a CR,
// and swallows an escape sequence whole, reporting it once as `KEY_SEQUENCE` when it ends, so
// that no piece of it is stored in a bulletin or taken for a menu letter.
// Invariants: the filter holds no bytes back; it only remembers where it stands inside a
// sequence (`state`) and whether the previous byte was a CR.  It depends on nothing else, so any
// reader of caller keys can own one.
#pragma once

// Results of input_filter_step besides a byte value 0..255.
constexpr int KEY_DROPPED = -1;    // the byte was swallowed (LF after CR, inside a sequence)
constexpr int KEY_SEQUENCE = 256;  // an escape sequence has just ended; it counts as one key

constexpr int KEY_BACKSPACE = 8;
constexpr int KEY_TAB = 9;
constexpr int KEY_LINE_FEED = 10;
constexpr int KEY_RETURN = 13;
constexpr int KEY_ESCAPE = 27;
constexpr int KEY_SPACE = 32;
constexpr int KEY_DELETE = 127;

struct InputFilter {
    int state;         // FilterState value: outside, after ESC, inside CSI, SS3 or nF sequence
    int after_return;  // 1 when the previous byte taken was a CR
};

// Feeds one received byte.  Returns the key it stands for (a byte value, DEL given as
// KEY_BACKSPACE), KEY_DROPPED, or KEY_SEQUENCE when it completed an escape sequence.
int input_filter_step(InputFilter *filter, unsigned char byte);

// Tells the filter that a poll brought nothing: a sequence is never split across a pause, so a
// pending ESC was a key of its own.  Returns KEY_SEQUENCE when a sequence was pending, else
// KEY_DROPPED.
int input_filter_idle(InputFilter *filter);

// 1 while the filter stands inside an unfinished escape sequence.
int input_filter_pending(const InputFilter *filter);

// 1 for a byte that must never reach a stored line or title: the C0 controls and DEL.
int is_control_byte(int key);
