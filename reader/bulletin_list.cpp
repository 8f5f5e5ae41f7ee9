// The titles list and the search (reader/bulletin_list.h).
//
// Invariants: `listed[n - 1]` is the key of the bulletin shown under number n, for every number
// shown since the list began; the list's run stands on the last bulletin listed, so that the
// next page's first step (newest first, put back by key when another node changed the files)
// yields the bulletin after it.  A list of matches takes its bulletins from the hits by key, one
// lookup each, passing over those gone since the search.  The list's files are closed before a
// reading starts: the reading has the run's index and lock to itself.
#include "reader/bulletin_list.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/calendar.h"
#include "base/database_names.h"
#include "editor/editor.h"
#include "editor/posting.h"
#include "reader/bulletin_search.h"
#include "reader/new_bulletins.h"
#include "reader/reader.h"
#include "reader/reading_run.h"
#include "settings/settings.h"
#include "terminal/terminal.h"

namespace {

constexpr char kMorePrompt[] = "Number and [ENTER] to read, [ENTER] for more, [Q]uit: ";
constexpr char kEndPrompt[] = "End of the list.  Number and [ENTER] to read, [Q]uit: ";
constexpr char kNoSuchNumber[] = "\r\nThere is no bulletin %d in this list.\r\n";
constexpr char kGone[] = "\r\nBulletin %d is no longer on the board.\r\n";
constexpr char kNoneHolds[] = "\r\nNo bulletin holds '%s'.\r\n";
constexpr char kFindQuestion[] = "\r\n\r\nFind the bulletins holding:\r\n";
constexpr int kColourQuestion = 10;
constexpr int kFieldRulerWidth = 76;  // as the title's
constexpr int kNumberDigits = 6;      // numbers up to 999999
constexpr char kNewMark = '*';

// One line of the list: number (6), mark, date "Mmm dd yyyy", author and title, in 79 columns
// so that a terminal that wraps at its last column does not wrap.
constexpr int kAuthorColumns = 18;
constexpr int kTitleColumns = 38;
constexpr size_t kListLineCapacity = 128;
constexpr size_t kCtimeLength = 24;  // "Www Mmm dd hh:mm:ss yyyy"
constexpr int kCtimeMonthDay = 4;    // "Mmm dd" starts here
constexpr int kCtimeYear = 20;

// What the caller typed at the list's prompt.
constexpr int kAnswerQuit = -1;  // Q, or the end of the call
constexpr int kAnswerMore = -2;  // Enter alone

struct TitleList {
    ReadingRun run;                   // the list's files; stands on the last bulletin listed
    const SearchHits* hits;           // nullptr: every bulletin
    size_t next_hit;                  // hits: the first not yet listed
    std::vector<std::string> listed;  // the key under each number, number - 1
    bool at_end;                      // no bulletin is left to list
};

TitleList list;  // static: the run's data window is too large for the stack
SearchHits found;

// --- The list's bulletins ---

// The next bulletin after the last listed, with its header, into list.run; false at the end.
bool next_bulletin() {
    if (list.hits == nullptr) return locked_step(&list.run, StepWay::kPrev).ok();
    while (list.next_hit < list.hits->keys.size()) {
        const std::string& key = list.hits->keys[list.next_hit++];
        if (locked_seek(&list.run, key.c_str()).ok()) return true;
    }
    return false;
}

// Bytes the screen would act on (a control, DEL) show as a dot: the line keeps its columns.
void make_printable(char* text) {
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p != 0; p++) {
        if (*p < ' ' || *p == 0x7F) *p = '.';
    }
}

void short_date(const char* key, char* out, size_t out_size) {
    char full[64];
    if (calendar_text(key_seconds(key), full, sizeof full) != 1 || strlen(full) < kCtimeLength) {
        snprintf(out, out_size, "%s", "");
        return;
    }
    snprintf(out, out_size, "%.6s %.4s", full + kCtimeMonthDay, full + kCtimeYear);
}

void show_list_line(int number) {
    const ReadingRun* run = &list.run;
    char title[kBulletinTitleSize + 1];
    char author[kBulletinAuthorSize + 1];
    char date[16];
    bulletin_get_title(&run->header, title, sizeof title);
    bulletin_get_author(&run->header, author, sizeof author);
    make_printable(title);
    make_printable(author);
    short_date(run->entry.key, date, sizeof date);
    char mark = new_bulletin_mark(run)[0] != '\0' ? kNewMark : ' ';
    char line[kListLineCapacity];
    snprintf(line, sizeof line, "%6d%c %-11s  %-*.*s  %.*s\r\n", number, mark, date, kAuthorColumns,
             kAuthorColumns, author, kTitleColumns, title);
    door_puts(line);
}

// Lines a page holds: as many as the reading shows between two More prompts.
int page_size() {
    int lines = door_settings.page_lines + 1;
    return lines < 1 ? 1 : lines;
}

// Lists the next page; returns how many bulletins it showed.
int show_page() {
    set_colour(door_settings.colour_text);
    int shown = 0;
    while (shown < page_size()) {
        if (!next_bulletin()) {
            list.at_end = true;
            break;
        }
        list.listed.emplace_back(list.run.entry.key);
        show_list_line((int)list.listed.size());
        shown++;
    }
    return shown;
}

// --- The prompt ---

// A number and Enter, Enter alone, or Q; digits echo, Backspace takes one back.
int read_answer() {
    char digits[kNumberDigits + 1];
    int count = 0;
    for (;;) {
        int key = get_menu_key();
        if (key < kKeyNone) return kAnswerQuit;
        if (key == KEY_RETURN) {
            if (count == 0) return kAnswerMore;
            digits[count] = '\0';
            int number = 0;
            for (int i = 0; i < count; i++) number = number * 10 + (digits[i] - '0');
            return number;
        }
        if (key == 'Q' && count == 0) return kAnswerQuit;
        if ((key == KEY_BACKSPACE || key == KEY_DELETE) && count > 0) {
            print_erase(1);
            count--;
        } else if (key >= '0' && key <= '9' && count < kNumberDigits) {
            door_putc(key);
            digits[count++] = (char)key;
        } else if (count == 0) {
            keep_prompt();  // an ignored key: the prompt is still the one being answered
        }
    }
}

void open_list(const SearchHits* hits) {
    list.run = ReadingRun{};
    list.run.newest_first = 1;
    list.hits = hits;
    list.next_hit = 0;
    list.listed.clear();
    list.at_end = false;
    begin_run_files(&list.run);
    start_run_with_place(&list.run, 0);  // for the marks of what is new
}

void close_list() {
    end_run_files(&list.run);
    list.listed.clear();
    list.listed.shrink_to_fit();
}

// The look at a picked bulletin moved the cursor: the next page goes on by the key of the
// last bulletin listed.
void stand_on_last_listed() {
    index_entry_set(&list.run.entry, list.listed.back().c_str(), 0);
    list.run.on_key = 1;
    list.run.refind = 1;
}

// What a number picks: 1 when its bulletin was read (the list is then closed), 0 when the
// caller is told why not and the list goes on.
int pick(int number) {
    if (number < 1 || (size_t)number > list.listed.size()) {
        door_printf(kNoSuchNumber, number);
        return 0;
    }
    std::string key = list.listed[(size_t)number - 1];
    StoreStatus there = locked_seek(&list.run, key.c_str());
    stand_on_last_listed();
    if (!there.ok()) {
        door_printf(kGone, number);
        return 0;
    }
    const SearchHits* hits = list.hits;
    close_list();
    clear_screen();
    if (read_bulletins_from(key.c_str(), hits) == 0) {
        door_printf(kGone, number);  // killed between the look and the reading's own
        wait_any_key();
    }
    return 1;
}

// Pages through the list until the caller quits or reads a bulletin.
void browse() {
    for (;;) {
        const char* prompt = list.at_end ? kEndPrompt : kMorePrompt;
        show_prompt(door_settings.colour_prompt, prompt, door_settings.colour_text);
        int answer = read_answer();
        if (answer == kAnswerQuit || (answer == kAnswerMore && list.at_end)) break;
        if (answer == kAnswerMore) {
            print_erase((int)strlen(prompt));
            if (show_page() == 0) door_puts("\r\n");
            continue;
        }
        if (pick(answer) == 1) return;
    }
    close_list();
}

void run_list(const SearchHits* hits) {
    open_list(hits);
    if (show_page() == 0) {  // an empty board
        close_list();
        show_text_file(door_settings.no_new_file_name);
        wait_any_key();
        return;
    }
    browse();
}

}  // namespace

int titles_on() {
    return door_settings.titles_on == 1 ? 1 : 0;
}

void list_titles() {
    clear_screen();
    if (!file_exists(door_settings.index_file_name)) {
        show_text_file(door_settings.no_new_file_name);
        wait_any_key();
        return;
    }
    run_list(nullptr);
}

void find_bulletins() {
    set_colour(kColourQuestion);
    door_puts(kFindQuestion);
    draw_ruler(kFieldRulerWidth);
    set_colour(kColourNormal);
    door_puts(" ");
    char phrase[kEntryBufferSize];
    if (read_field(phrase, kTitleMax) != 1) return;
    char folded[kEntryBufferSize];
    snprintf(folded, sizeof folded, "%s", phrase);
    search_fold(folded, strlen(folded));
    found.keys.clear();
    if (file_exists(door_settings.index_file_name)) {
        open_list(&found);
        locked_search(&list.run, folded, &found);
        if (found.keys.empty()) close_list();
    }
    if (found.keys.empty()) {
        set_colour(door_settings.colour_text);
        door_printf(kNoneHolds, phrase);
        wait_any_key();
        return;
    }
    clear_screen();
    if (show_page() == 0) {  // every match killed since the search
        close_list();
        door_printf(kNoneHolds, phrase);
        wait_any_key();
    } else {
        browse();
    }
    found.keys.clear();
    found.keys.shrink_to_fit();
}
