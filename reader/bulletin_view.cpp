// Showing one bulletin: the title box, the date and author lines and the text, paged by the
// caller's screen length.
//
// The data file is trusted for nothing: a header the file does not hold shows as an empty one,
// a text that ends early stops where it ends, a record whose read fails (an I/O error) is
// shown as one line saying so (the sysop's screen and log get its offset), and a line longer than
// the readers' buffer is shown cut to the longest line the writers make and counted as one line, so
// the lines after it stay in step with line_count.  Every text line goes out ending in its line
// feed and a carriage return.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/calendar.h"
#include "base/word_bytes.h"
#include "call/store_fault.h"
#include "reader/new_bulletins.h"
#include "reader/reading_run.h"
#include "settings/settings.h"
#include "terminal/terminal.h"

namespace {

// Lines a bulletin's box takes with the empty line, the date, the author and the empty line
// after it; the express banner just before the first bulletin takes two more.
constexpr int16_t kBoxPageLines = 7;
constexpr int16_t kBannerPageLines = 2;

// Code page 437 frame characters of the colour box.
constexpr unsigned char kBoxTopLeft = 0xDA;
constexpr unsigned char kBoxTopLine = 0xC4;
constexpr unsigned char kBoxTopRight = 0xB7;
constexpr unsigned char kBoxSide = 0xB3;
constexpr unsigned char kBoxRightSide = 0xBA;
constexpr unsigned char kBoxBottomLeft = 0xD4;
constexpr unsigned char kBoxBottomLine = 0xCD;
constexpr unsigned char kBoxBottomRight = 0xBC;

// Space on each side of the title inside the box.
constexpr int kBoxPadding = 2;
constexpr int kBoxLineSize = kBulletinTitleSize + 16;

constexpr char kMorePrompt[] = "More [Y/n]?";
constexpr char kCannotBeRead[] = "\r\nThis bulletin cannot be read.\r\n";
constexpr char kNoStopMorePrompt[] = "Press a key to continue";

constexpr int kDateTextSize = 64;
constexpr int kTitleTextSize = kBulletinTitleSize + 1;
constexpr int kAuthorTextSize = kBulletinAuthorSize + 1;

constexpr int kBackspace = 8;
constexpr char kBel = 7;
constexpr size_t kScreenTextCapacity = 16384;

// Every line end of the screen: the erase to the end of the line goes before each CR as the
// text is put together, so the output path hands the buffer on without looking for CRs.
constexpr char kLineEnd[] = "\033[K\r\n";
constexpr char kErase[] = "\033[K";
constexpr char kEraseThenCr[] = "\033[K\r";

// A bulletin's screen put together before it goes out in one door_put_assembled: the bytes
// door_puts would give for each piece, every CR already behind its ESC [ K.  A text that
// fills it goes out and it starts again.
struct ScreenText {
    char text[kScreenTextCapacity];
    size_t length = 0;
    bool bell = false;  // a BEL is among the bytes (only the line gets it)
};

void send(ScreenText* out) {
    if (out->length > 0) door_put_assembled(out->text, out->length, out->bell);
    out->length = 0;
    out->bell = false;
}

// Bytes of our own, whose CRs carry their ESC [ K already and which hold no BEL.
void add(ScreenText* out, const char* piece, size_t length) {
    if (length > sizeof out->text - out->length) send(out);
    if (length > sizeof out->text) length = sizeof out->text;
    memcpy(out->text + out->length, piece, length);
    out->length += length;
}

template <size_t N>
void add(ScreenText* out, const char (&literal)[N]) {
    add(out, literal, N - 1);
}

// Text bytes the screen takes as they come are at or above this: below it are NUL, BEL, LF
// and CR, each of which asks for a look.
constexpr unsigned char kFirstQuietByte = 0x0E;

// How many bytes at the start of text[0 .. length) are quiet, eight at a time while no byte of
// the eight is below kFirstQuietByte.
size_t quiet_length(const char* text, size_t length) {
    size_t i = 0;
    while (i + kWordBytes <= length) {
        if (word_has_byte_below(word_at(text + i), kFirstQuietByte)) break;
        i += kWordBytes;
    }
    while (i < length && static_cast<unsigned char>(text[i]) >= kFirstQuietByte) i++;
    return i;
}

// Text from the file (a title, an author, a line) up to a NUL: an ESC [ K goes before each
// CR in it, and a BEL is noted.
void add_text(ScreenText* out, const char* text, size_t length) {
    const char* end = text + length;
    while (text < end) {
        size_t quiet = quiet_length(text, static_cast<size_t>(end - text));
        add(out, text, quiet);
        text += quiet;
        if (text == end || *text == '\0') return;
        if (*text == '\r') {
            add(out, kEraseThenCr);
        } else {
            if (*text == kBel) out->bell = true;
            add(out, text, 1);
        }
        text++;
    }
}

void add_colour(ScreenText* out, int attribute) {
    const char* sequence = colour_sequence(attribute);
    add(out, sequence, strlen(sequence));
}

// The longest run of fill a box rule has (the line's buffer as the writers sized it, less
// its corners and line end).
constexpr int kBoxFillMax = kBoxLineSize - 5;

// A row of one fill byte, copied from instead of filled byte by byte.
struct FillRow {
    char bytes[kBoxFillMax];
    constexpr explicit FillRow(unsigned char fill) : bytes() {
        for (char& b : bytes) b = static_cast<char>(fill);
    }
};
constexpr FillRow kTopFill(kBoxTopLine);
constexpr FillRow kBottomFill(kBoxBottomLine);
constexpr FillRow kDashes('-');

// A line of `count` fill bytes between two corners, with its line end.
void add_box_rule(ScreenText* out, unsigned char left, const FillRow& fill, unsigned char right,
                  int count) {
    size_t fills = count < 0 ? 0 : static_cast<size_t>(count < kBoxFillMax ? count : kBoxFillMax);
    char corner = static_cast<char>(left);
    add(out, &corner, 1);
    add(out, fill.bytes, fills);
    corner = static_cast<char>(right);
    add(out, &corner, 1);
    add(out, kLineEnd);
}

void add_colour_box(ScreenText* out, const char* title, size_t title_length, int width) {
    const DoorSettings& s = door_settings;
    const char left_side[] = {static_cast<char>(kBoxSide), ' ', '\0'};
    const char right_side[] = {' ', static_cast<char>(kBoxRightSide), '\033', '[', 'K', '\r', '\n',
                               '\0'};
    add_box_rule(out, kBoxTopLeft, kTopFill, kBoxTopRight, width);
    add(out, left_side);
    add_colour(out, s.colour_title);
    add_text(out, title, title_length);
    add_colour(out, s.colour_frame);
    add(out, right_side);
    add_box_rule(out, kBoxBottomLeft, kBottomFill, kBoxBottomRight, width);
}

void add_plain_box(ScreenText* out, const char* title, size_t title_length, int width) {
    add_box_rule(out, '.', kDashes, '.', width);
    add(out, "| ");
    add_text(out, title, title_length);
    add(out, " |\033[K\r\n");
    add_box_rule(out, '`', kDashes, '\'', width);
}

// The framed title; resets the page count (9 after the express banner, else 7).
void add_title_box(ScreenText* out, const char* title) {
    DoorSettings& s = door_settings;
    if (s.banner_shown == 1) {
        reader_state.page_line_count = kBoxPageLines + kBannerPageLines;
        s.banner_shown = 0;
    } else {
        reader_state.page_line_count = kBoxPageLines;
    }
    size_t title_length = strlen(title);
    int width = (int)title_length + kBoxPadding;
    add_colour(out, s.colour_frame);
    if (s.colour_mode == 1) {
        add_colour_box(out, title, title_length, width);
    } else {
        add_plain_box(out, title, title_length, width);
    }
}

// The date, then the mark (new_bulletin_mark) before its line feed.
void add_date_line(ScreenText* out, const char* key, const char* mark) {
    char date[kDateTextSize];
    calendar_text(key_seconds(key), date, sizeof date);
    size_t length = strlen(date);
    bool line_end = length > 0 && date[length - 1] == '\n';
    add(out, kErase);
    add_text(out, date, line_end ? length - 1 : length);
    add_text(out, mark, strlen(mark));
    if (line_end) add(out, "\n");
    add(out, "\033[K\r\033[K");
}

// Skips the rest of a line that did not fit the buffer, up to and including its line feed.
void skip_rest_of_line(BulletinReader* data) {
    char piece[kBulletinLineBufferSize];
    int n;
    while ((n = bulletin_reader_line(data, piece, sizeof piece)) > 0) {
        if (piece[n - 1] == kBulletinLineEnd) return;
    }
}

// The next text line in `line`, without its line feed and cut to the writers' longest line;
// its length (a NUL in it ends what is shown), or -1 when the data file has no more lines.
int read_text_line(BulletinReader* data, char line[kBulletinLineBufferSize]) {
    int n = data->fd >= 0 ? bulletin_reader_line(data, line, kBulletinLineBufferSize) : 0;
    if (n <= 0) return -1;
    bool whole = line[n - 1] == kBulletinLineEnd;
    int length = whole ? n - 1 : n;
    if (length > kBulletinLineMax) length = kBulletinLineMax;
    if (!whole) skip_rest_of_line(data);
    return length;
}

// A non-stop run's text line, read from the data window straight into its place behind an
// ESC [ K; only a line with a byte that asks for a look (NUL, BEL, LF, CR) from there on
// goes through add_text.  False when the data file has no more lines.
bool add_text_line_in_place(BulletinReader* data, ScreenText* out) {
    constexpr size_t kLineEndSize = sizeof "\n\033[K\r" - 1;
    if (sizeof out->text - out->length <
        sizeof kErase - 1 + kBulletinLineBufferSize + kLineEndSize) {
        send(out);
    }
    char* at = out->text + out->length + sizeof kErase - 1;
    int got = read_text_line(data, at);
    if (got < 0) return false;
    add(out, kErase);
    size_t length = static_cast<size_t>(got);
    size_t quiet = quiet_length(at, length);
    out->length += quiet;
    if (quiet < length) {
        char rest[kBulletinLineBufferSize];
        memcpy(rest, at + quiet, length - quiet);
        add_text(out, rest, length - quiet);
    }
    add(out, "\n\033[K\r");
    return true;
}

// The text lines, each behind an ESC [ K and ending in its line feed; a paged run shows each
// line as it comes, after the page break that may come before it.
void show_text(ReadingRun* run, ScreenText* out) {
    if (run->non_stop) {
        for (int i = 0; i < run->header.line_count; i++) {
            if (!add_text_line_in_place(&run->data, out)) break;
        }
        send(out);
        return;
    }
    for (int i = 0; i < run->header.line_count; i++) {
        char line[kBulletinLineBufferSize];
        int length = read_text_line(&run->data, line);
        if (length < 0) break;
        send(out);
        page_break();
        if (reader_state.stop_text) return;
        add(out, kErase);
        add_text(out, line, (size_t)length);
        add(out, "\n\033[K\r");
    }
    send(out);
}

// Once per bulletin: the caller's line, and the offset for the sysop.
void say_unreadable(ReadingRun* run) {
    door_report_unreadable_record(run->entry.data_offset, run->data.read_error);
    set_colour(door_settings.colour_text);
    door_puts(kCannotBeRead);
}

}  // namespace

void read_current_header(ReadingRun* run) {
    run->data.read_error = 0;
    run->unreadable = 0;
    if (run->data.fd < 0 ||
        !bulletin_reader_header(&run->data, run->entry.data_offset, &run->header).ok()) {
        bulletin_header_clear(&run->header);
        run->unreadable = run->data.read_error != 0;
    }
}

void print_erase(int count) {
    for (int i = 0; i < count; i++) door_printf("%c%c%c", kBackspace, ' ', kBackspace);
}

void page_break() {
    const DoorSettings& s = door_settings;
    if (reader_state.page_line_count < s.page_lines) {
        reader_state.page_line_count++;
        return;
    }
    reader_state.page_line_count = 0;
    const char* prompt = s.no_stop == 1 ? kNoStopMorePrompt : kMorePrompt;
    show_prompt(s.colour_prompt, prompt, -1);
    int key = get_menu_key();
    if (key == 'N' && s.no_stop == 0) reader_state.stop_text = 1;
    set_colour(s.colour_text);
    print_erase((int)strlen(prompt));
}

void show_bulletin(ReadingRun* run) {
    const DoorSettings& s = door_settings;
    reader_state.stop_text = 0;
    if (run->unreadable) {
        say_unreadable(run);
        return;
    }
    char title[kTitleTextSize];
    char author[kAuthorTextSize];
    bulletin_get_title(&run->header, title, sizeof title);
    bulletin_get_author(&run->header, author, sizeof author);
    ScreenText out;
    add_title_box(&out, title);
    add_colour(&out, s.colour_header);
    add(&out, kLineEnd);
    add_date_line(&out, run->entry.key, new_bulletin_mark(run));
    add(&out, "By  ");
    add_text(&out, author, strlen(author));
    add(&out, "\033[K\r\n\033[K\r\n");
    add_colour(&out, s.colour_text);
    show_text(run, &out);
    if (run->data.read_error != 0) {
        run->unreadable = 1;
        say_unreadable(run);
    }
}
