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
#include "door/settings.h"
#include "door/store_fault.h"
#include "door/terminal.h"
#include "reader/new_bulletins.h"
#include "reader/reading_run.h"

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
constexpr size_t kScreenTextCapacity = 16384;

// A bulletin's screen put together before it goes out in one door_puts: the same bytes as a
// door_puts of each piece, in one pass through the output path.  A text that fills it goes
// out and it starts again.
struct ScreenText {
    char text[kScreenTextCapacity];
    size_t length = 0;
};

void send(ScreenText* out) {
    out->text[out->length] = '\0';
    if (out->length > 0) door_puts(out->text);
    out->length = 0;
}

void add(ScreenText* out, const char* piece, size_t length) {
    if (length > sizeof out->text - 1 - out->length) send(out);
    if (length > sizeof out->text - 1) length = sizeof out->text - 1;
    memcpy(out->text + out->length, piece, length);
    out->length += length;
}

void add(ScreenText* out, const char* piece) {
    add(out, piece, strlen(piece));
}

void add_colour(ScreenText* out, int attribute) {
    add(out, colour_sequence(attribute));
}

// A line of `count` copies of `fill` between two corners, with its line end.
void add_box_rule(ScreenText* out, unsigned char left, unsigned char fill, unsigned char right,
                  int count) {
    char line[kBoxLineSize];
    int n = 0;
    line[n++] = (char)left;
    for (int i = 0; i < count && n < kBoxLineSize - 4; i++) line[n++] = (char)fill;
    line[n++] = (char)right;
    line[n++] = '\r';
    line[n++] = '\n';
    add(out, line, (size_t)n);
}

void add_colour_box(ScreenText* out, const char* title, int width) {
    const DoorSettings& s = door_settings;
    const char left_side[] = {static_cast<char>(kBoxSide), ' ', '\0'};
    const char right_side[] = {' ', static_cast<char>(kBoxRightSide), '\r', '\n', '\0'};
    add_box_rule(out, kBoxTopLeft, kBoxTopLine, kBoxTopRight, width);
    add(out, left_side);
    add_colour(out, s.colour_title);
    add(out, title);
    add_colour(out, s.colour_frame);
    add(out, right_side);
    add_box_rule(out, kBoxBottomLeft, kBoxBottomLine, kBoxBottomRight, width);
}

void add_plain_box(ScreenText* out, const char* title, int width) {
    add_box_rule(out, '.', '-', '.', width);
    add(out, "| ");
    add(out, title);
    add(out, " |\r\n");
    add_box_rule(out, '`', '-', '\'', width);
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
    int width = (int)strlen(title) + kBoxPadding;
    add_colour(out, s.colour_frame);
    if (s.colour_mode == 1) {
        add_colour_box(out, title, width);
    } else {
        add_plain_box(out, title, width);
    }
}

// The date, then the mark (new_bulletin_mark) before its line feed.
void add_date_line(ScreenText* out, const char* key, const char* mark) {
    char date[kDateTextSize];
    calendar_text(key_seconds(key), date, sizeof date);
    size_t length = strlen(date);
    bool line_end = length > 0 && date[length - 1] == '\n';
    add(out, "\033[K");
    add(out, date, line_end ? length - 1 : length);
    add(out, mark);
    if (line_end) add(out, "\n");
    add(out, "\r\033[K");
}

// Skips the rest of a line that did not fit the buffer, up to and including its line feed.
void skip_rest_of_line(BulletinReader* data) {
    char piece[kBulletinLineBufferSize];
    int n;
    while ((n = bulletin_reader_line(data, piece, sizeof piece)) > 0) {
        if (piece[n - 1] == kBulletinLineEnd) return;
    }
}

// The next text line as it is shown: its text up to a NUL, at most the writers' longest
// line, and one line feed.  0 when the data file has no more lines.
int read_text_line(BulletinReader* data, char out[kBulletinLineBufferSize]) {
    char buffer[kBulletinLineBufferSize];
    int n = data->fd >= 0 ? bulletin_reader_line(data, buffer, sizeof buffer) : 0;
    if (n <= 0) return 0;
    bool whole = buffer[n - 1] == kBulletinLineEnd;
    int length = whole ? n - 1 : n;
    if (length > kBulletinLineMax) length = kBulletinLineMax;
    const void* nul = memchr(buffer, '\0', (size_t)length);
    if (nul != nullptr) length = (int)(static_cast<const char*>(nul) - buffer);
    memcpy(out, buffer, (size_t)length);
    out[length++] = kBulletinLineEnd;
    out[length] = '\0';
    if (!whole) skip_rest_of_line(data);
    return 1;
}

// The text lines, each behind an ESC [ K; a paged run shows each line as it comes, after
// the page break that may come before it.
void show_text(ReadingRun* run, ScreenText* out) {
    for (int i = 0; i < run->header.line_count; i++) {
        char line[kBulletinLineBufferSize];
        if (!read_text_line(&run->data, line)) break;
        if (!run->non_stop) {
            send(out);
            page_break();
            if (reader_state.stop_text) return;
        }
        add(out, "\033[K");
        add(out, line);
        add(out, "\r");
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
        !bulletin_reader_header(&run->data, run->entry.data_offset, &run->header)) {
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
    add(&out, "\r\n");
    add_date_line(&out, run->entry.key, new_bulletin_mark(run));
    add(&out, "By  ");
    add(&out, author);
    add(&out, "\r\n\r\n");
    add_colour(&out, s.colour_text);
    show_text(run, &out);
    if (run->data.read_error != 0) {
        run->unreadable = 1;
        say_unreadable(run);
    }
}
