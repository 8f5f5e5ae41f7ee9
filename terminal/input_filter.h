// The caller-input filter: turns the raw bytes a caller's terminal sends into the keys the
// door's menus, prompts and the editor act on; and the one parser of escape sequences, which
// the filter and the local console (terminal/console.cpp) both use.
//
// Modern terminals send DEL for backspace, CR LF for Enter, and multi-byte escape sequences for
// cursor and function keys.  The filter makes DEL a backspace, drops the LF that follows a CR,
// and swallows an escape sequence whole, reporting it once as `KEY_SEQUENCE` when it ends, so
// that no piece of it is stored in a bulletin or taken for a menu letter.  The parser also
// names the PC key (its scan code) of the sequences cursor, editing and function keys send, for
// the local console, which hands such keys over in the PC form.
// Invariants: the filter never holds a byte back from its reader; it only remembers where it
// stands inside a sequence (`sequence`), the sequence's first bytes so that it can name the
// key, and whether the previous byte was a CR.  A zeroed filter or sequence stands outside any
// sequence.  It depends on nothing else, so any reader of keys can own one.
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

// Bytes after the ESC kept to name the key or the report; the longest sequence a key sends
// ("[24~") and a cursor-position report of any screen ("[9999;9999R") fit.
constexpr int kSequenceKeep = 16;

// Results of escape_sequence_step.
constexpr int SEQUENCE_GOES_ON = 0;  // the byte belongs to the sequence; more must come
constexpr int SEQUENCE_ENDED = 1;    // the byte was the sequence's last
constexpr int SEQUENCE_BROKEN = 2;   // the byte cannot belong to it: the sequence ends
                                     // unfinished before that byte, which is not taken

struct EscapeSequence {
    int state;                           // SequenceState value; 0 outside any sequence
    unsigned char bytes[kSequenceKeep];  // what followed the ESC, as far as it fits
    int length;                          // bytes taken after the ESC, also beyond kSequenceKeep
};

// An ESC has come: a sequence begins.
void escape_sequence_start(EscapeSequence *sequence);
// Takes the next byte after the ESC; SEQUENCE_GOES_ON, SEQUENCE_ENDED or SEQUENCE_BROKEN.  Once
// it has ended or broken, the sequence stands outside again.
int escape_sequence_step(EscapeSequence *sequence, unsigned char byte);
// The PC scan code of the key an ended sequence was sent for, or 0 when it names no key the
// door knows (or did not end).
int escape_sequence_scan_code(const EscapeSequence *sequence);
// 1 when the sequence began as a key's sequences do (ESC [ or ESC O), and so is a key press
// even when it names no key the door knows.
int escape_sequence_is_key_form(const EscapeSequence *sequence);

struct InputFilter {
    EscapeSequence sequence;  // the escape sequence being read; state 0 outside one
    int after_return;         // 1 when the previous byte taken was a CR
};

// Feeds one received byte.  Returns the key it stands for (a byte value, DEL given as
// KEY_BACKSPACE), KEY_DROPPED, or KEY_SEQUENCE when it completed an escape sequence.  A
// cursor-position report (ESC [ row ; column R) is a terminal's answer, never a key: it is
// dropped whole, wherever it arrives.
int input_filter_step(InputFilter *filter, unsigned char byte);

// Tells the filter that a poll brought nothing: a sequence is never split across a pause, so a
// pending ESC was a key of its own.  Returns KEY_SEQUENCE when a sequence was pending, else
// KEY_DROPPED.
int input_filter_idle(InputFilter *filter);

// 1 while the unfinished sequence can still be a cursor-position report: ESC [ and digits,
// with at most one ';' among them.
int input_filter_may_be_report(const InputFilter *filter);

// 1 while the filter stands inside an unfinished escape sequence.
int input_filter_pending(const InputFilter *filter);

// 1 when an ended sequence is a cursor-position report, ESC [ digits ; digits R.
int escape_sequence_is_position_report(const EscapeSequence *sequence);

// 1 for a byte that must never reach a stored line or title: the C0 controls and DEL.
int is_control_byte(int key);
