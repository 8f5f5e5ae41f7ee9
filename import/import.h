// kov_addp, the import utility: adds bulletins from a plain text file to a bulletin database.
//
// The import text format: lines up to a newline (CR LF counts as one, a 0x1A byte ends the
// file), of which the first 79 characters count.  A line starting with three backslashes starts
// a bulletin and carries its title; lines before the first one are ignored; lines starting with
// ';' are comments; every other line, the empty one included, is a text line of the bulletin.
//
// Invariants of a run: the input, data and index files are opened once and stay open until
// close_import_files(), and the database lock is held exclusively all that time; only one
// bulletin's lines are held at a time, in one block (import/import.cpp), and none are after each
// store_bulletin(); each stored bulletin gets its index entry before its header and lines are
// appended, and the keys of one run are distinct and ascending.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/database_names.h"
#include "base/exit_codes.h"
#include "base/file_places.h"  // program_directory
#include "log/sysop_log.h"
#include "store/bulletin_batch.h"
#include "store/lock.h"

// Capacities of the line buffer and the title: 79 characters of a line count.  A line is read
// with room for 79 characters of three UTF-8 bytes each and cut to 79 characters once it is
// in code page 437 (import_convert_line).
constexpr int kImportLineChars = 79;
constexpr int kImportLineReadBytes = kImportLineChars * 3;
constexpr int kImportLineBufferSize = kImportLineReadBytes + 1;
constexpr int kSeparatorLength = 3;  // three backslashes start a bulletin
constexpr int kTitleChars = kImportLineChars - kSeparatorLength;
constexpr int kTitleBufferSize = kTitleChars + 1;
constexpr int kMaxBulletinLines = INT16_MAX;  // the header's signed 16-bit line count

// The character set of the import file (-C): the files always hold code page 437.
enum class ImportCharset {
    kAuto,   // the first line with a byte from 0x80 up decides: valid UTF-8 or code page 437
    kCp437,  // bytes as they are
    kUtf8,   // UTF-8, stored as code page 437 ('?' where it has no such character)
};

extern const char kImportBanner[];

constexpr size_t kImportBlockSize = 1 << 16;  // the import file is read in blocks this large

// The input file read the way a text-mode stream reads on the system the format comes from.
struct ImportReader {
    FILE *file;
    int ended;  // 1 once the end of the file or a 0x1A byte was met; nothing more is read
    unsigned char block[kImportBlockSize];  // the file's bytes from block_at to block_end
    size_t block_at;                        // next byte to take
    size_t block_end;                       // bytes in block; both 0 for a file just opened
    uint64_t blocks_read;                   // blocks taken from the file so far
};

// The program-wide state of kov_addp.
struct ImportState {
    std::string prefix;                // database prefix, a base name
    std::string input_file_name;       // value of -I, used as given
    ImportCharset charset;             // value of -C; kAuto until a line decides it
    int screen_utf8;                   // 1: titles go to a UTF-8 terminal as UTF-8
    std::string data_file_name;        // program directory + prefix + ".dat"
    std::string index_file_name;       // program directory + prefix + ".idx"
    std::string control_file_name;     // program directory + "kov.ctl"
    SysopLog log;                      // from the kov.ctl beside the database
    char line[kImportLineBufferSize];  // the line just read
    int line_length;                   // strlen(line)
    int line_high;                     // 1 when those line_length bytes hold one from 0x80 up
    char title[kTitleBufferSize];      // title of the bulletin being collected
    int line_count;                    // text lines collected for the current bulletin
    long bulletins_added;              // bulletins stored in this run
    time_t key_shift;  // seconds added to keys after refused ones, so the run's keys stay apart
    ImportReader input;
    DbLock lock;  // held exclusively from before the data file is opened to after index_close
    BulletinBatch batch;  // the data file and the index, open from the lock to the end
};

extern ImportState import_state;

// Reads the options, builds the file names and finds the sysop's log; errors end through
// usage_exit.
void parse_command_line(int argc, char **argv);

// Opens the files, reads the import file to its end storing each bulletin, closes the files.
void run_import();

// Reads the next line into import_state.line (its first kImportLineReadBytes bytes, newline
// not kept), its length as a string into line_length and whether that string holds a byte
// from 0x80 up into line_high.  Returns 0 only when the file ends before the first character
// of a line, else 1.
int read_import_line();

// Puts the line just read (`length` its strlen, `high` whether it holds a byte from 0x80 up)
// into code page 437 by the file's charset, deciding it on the first line with such a byte
// when it is kAuto, and cuts it to 79 characters (import/import_charset.cpp).  A line without
// one is the same in both sets and is only cut.  Returns its new length.
int import_convert_line(char *line, int length, bool high);

// A code page 437 text as the terminal shows it (UTF-8 when screen_utf8 is set), into `out`,
// which has room for kUtf8MaxBytes bytes per character; returns the bytes put there, with no
// terminating zero.
size_t import_screen_text(const char *text, char *out);

// Appends the collected bulletin to the database and gives its lines' block back.
void store_bulletin();

// The lines collected for the bulletin not yet stored (0 after each store_bulletin()).
int import_collected_lines();

// Test seam: when set, the bulletin's block of lines is taken and grown through it (realloc's
// contract) instead of realloc, so that a test can make memory run out at a chosen line.
extern void *(*import_lines_alloc_hook)(void *block, size_t size);

// Closes the import file and the data file and closes the index.
void close_import_files();

// Reads kov.ctl; only the `sysop` keyword acts.  Errors end through usage_exit.
void read_import_control_file();

// The author stamped on imported bulletins (the control file's `sysop` value).
const char *import_sysop_name();
