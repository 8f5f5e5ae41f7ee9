// End-to-end flows of the line editor and of posting, through the real door: a caller on a
// socket in plain mode (exact bytes on the line), and the sysop on the local console.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "store/index.h"
#include "tests/support/harness.h"

using kovtest::Mode;
using kovtest::Proc;
using kovtest::RunOptions;
using kovtest::TestDir;
using kovtest::visible;

namespace {

constexpr long long kNow = 1700000000;  // the door's frozen clock
const char kNowKey[] = "1700000000";
const char kCaller[] = "Ann Caller";
const char kSysop[] = "The Sysop";
constexpr int kHeaderSize = 118;
constexpr int kTitleSize = 75;
constexpr int kAuthorSize = 41;

// Output markers, plain mode: door_puts puts ESC [ K before every CR.
const std::string kEol = "\033[K\r\n";
const std::string kEditorMenu = kEol + kEol + "[S]ave     [A]bort     [L]ist      [E]dit" + kEol +
                                "[I]nsert   [D]elete    [C]ontinue" + kEol + kEol + "Select: ";
const std::string kMainMenu = "]uit";
const std::string kWipe = "\b \b";

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string plain_ruler(int width) {
    return "," + std::string(width - 2, '-') + "," + kEol;
}

std::string lastuser_record(const std::string &name) {
    std::string record(180, '\0');
    record.replace(0, name.size(), name);
    record[110] = 60;  // minutes left
    record[175] = 25;  // screen length; flags word 0: no colour
    return record;
}

struct Record {
    int line_count = -1;
    std::string title_field;   // all 75 bytes
    std::string author_field;  // all 41 bytes
    std::vector<std::string> lines;
    size_t end = 0;  // offset after the record
};

Record parse_record(const std::string &data, size_t offset) {
    Record r;
    if (offset + kHeaderSize > data.size()) return r;
    r.line_count = (int16_t)((unsigned char)data[offset] | ((unsigned char)data[offset + 1] << 8));
    r.title_field = data.substr(offset + 2, kTitleSize);
    r.author_field = data.substr(offset + 2 + kTitleSize, kAuthorSize);
    size_t at = offset + kHeaderSize;
    for (int i = 0; i < r.line_count; ++i) {
        size_t lf = data.find('\n', at);
        if (lf == std::string::npos) break;
        r.lines.push_back(data.substr(at, lf - at));
        at = lf + 1;
    }
    r.end = at;
    return r;
}

std::string field(const std::string &text, size_t width) {
    std::string f = text.substr(0, width);
    f.resize(width, '\0');
    return f;
}

std::vector<std::pair<std::string, int32_t>> index_entries(const std::string &path) {
    std::vector<std::pair<std::string, int32_t>> entries;
    IndexFile ix;
    if (!index_open(path.c_str(), &ix, 0).ok()) return entries;
    EXPECT_TRUE(index_first(&ix).ok());
    IndexEntry e;
    while (index_next(&e, &ix).ok()) entries.emplace_back(e.key, e.data_offset);
    EXPECT_TRUE(index_close(&ix).ok());
    return entries;
}

class EditorDoor : public ::testing::Test {
   protected:
    TestDir dir;
    Proc door;
    size_t mark = 0;  // start of the output the current step looks at

    void start_remote(const std::string &caller = kCaller) {
        dir.write("kov.ctl",
                  std::string("sysop ") + kSysop + "\nlastuser_path " + dir.path + "/\n");
        dir.write("lastuser.bbs", lastuser_record(caller));
        RunOptions opt;
        opt.args = {"-P3"};
        opt.mode = Mode::SocketPair;
        opt.fake_time = kNow;
        opt.clock_speed = 0;
        ASSERT_TRUE(door.start(dir.program("kovp"), opt));
        ASSERT_TRUE(await(kMainMenu)) << visible(door.line);
        door.settle(150);
    }

    void start_local() {
        dir.write("kov.ctl", std::string("sysop ") + kSysop + "\n");
        RunOptions opt;
        opt.args = {"-K"};
        opt.mode = Mode::Pty;
        opt.env = {"LC_ALL=C"};  // the local screen in code page 437, whatever the host's locale
        opt.fake_time = kNow;
        opt.clock_speed = 0;
        ASSERT_TRUE(door.start(dir.program("kovp"), opt));
        ASSERT_TRUE(await(kMainMenu)) << visible(door.line);
        door.settle(150);
    }

    void TearDown() override {
        if (door.running()) door.kill_now();
    }

    // Waits until the output since `mark` holds the text.
    bool await(const std::string &text, int timeout_ms = 8000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (door.line.find(text, mark) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !door.running()) {
                door.pump(0);
                return door.line.find(text, mark) != std::string::npos;
            }
            door.pump(50);
        }
        return true;
    }

    // Sends the keys and returns what the door showed from then until `until` appeared.
    std::string type(const std::string &keys, const std::string &until) {
        mark = door.line.size();
        door.send(keys);
        bool seen = await(until);
        std::string out = door.line.substr(mark);
        EXPECT_TRUE(seen) << "after keys " << visible(keys) << " waiting for " << visible(until)
                          << "\ngot: " << visible(out);
        size_t end = out.find(until);
        return end == std::string::npos ? out : out.substr(0, end + until.size());
    }

    // Everything shown since the last step once the door has gone quiet.
    std::string quiet_output() {
        door.settle(300);
        return door.line.substr(mark);
    }

    // From the main menu into line entry of a bulletin with this title.
    void begin_bulletin(const std::string &title) {
        type("E", "Please enter a title for your bulletin:");
        type(title + "\r", " 1: ");
    }

    void save() { type("S", kMainMenu); }

    std::vector<Record> records() {
        std::string data = dir.read("KOV.dat");
        std::vector<Record> all;
        size_t at = 0;
        while (at < data.size()) {
            Record r = parse_record(data, at);
            if (r.line_count < 0) break;
            all.push_back(r);
            at = r.end;
        }
        return all;
    }

    void expect_failed_save_reported();

    std::vector<std::string> saved_lines() {
        std::vector<Record> all = records();
        return all.empty() ? std::vector<std::string>{} : all.back().lines;
    }
};

TEST_F(EditorDoor, TitlePromptDrawsItsRulerAndAnEmptyTitleLeavesTheEditor) {
    start_remote();
    std::string out = type("E", plain_ruler(76) + " ");
    EXPECT_EQ(
        out, kEol + kEol + "Please enter a title for your bulletin:" + kEol + plain_ruler(76) + " ")
        << visible(out);

    out = type("\r", kMainMenu);
    EXPECT_EQ(out.find("Type in your bulletin"), std::string::npos) << visible(out);
    EXPECT_FALSE(dir.exists("KOV.dat"));
    EXPECT_FALSE(dir.exists("KOV.idx"));
}

TEST_F(EditorDoor, TypingEchoesBackspaceWipesAndTabIsASpace) {
    start_remote();
    type("E", "Please enter a title for your bulletin:");
    std::string out = type("Title\r", " 1: ");
    EXPECT_NE(
        out.find("Type in your bulletin now.  Press ENTER at the beginning of a blank" + kEol +
                 "line to end your bulletin.  Press SPACE and then ENTER to insert a blank" + kEol +
                 "line in your bulletin." + kEol + "   " + plain_ruler(76) + " 1: "),
        std::string::npos)
        << visible(out);

    // Backspace at the start does nothing; BS and DEL each wipe one character.
    out = type(
        "\bab\bc\x7f"
        "d\r",
        " 2: ");
    EXPECT_EQ(out, "ab" + kWipe + "c" + kWipe + "d\r\n 2: ") << visible(out);

    out = type(" \r", " 3: ");
    EXPECT_EQ(out, " \r\n 3: ") << visible(out);
    out = type("x\ty\r", " 4: ");
    EXPECT_EQ(out, "x y\r\n 4: ") << visible(out);

    out = type("\r", kEditorMenu);
    EXPECT_EQ(out, kEol + kEol + kEditorMenu) << visible(out);
    save();
    EXPECT_EQ(saved_lines(), (std::vector<std::string>{"ad", " ", "x y"}));
}

struct WrapCase {
    const char *name;
    std::string typed;    // 75 characters
    int wiped;            // characters wiped after the break
    std::string carried;  // shown again after the next line number
    std::string first;    // first stored line
};

TEST_F(EditorDoor, WordWrapBreaksAtTheLastSpaceOrHyphenOrHardAfter75) {
    const std::vector<WrapCase> cases = {
        {"space at position 70", std::string(70, 'a') + " bcde", 4, "bcde", std::string(70, 'a')},
        // A hyphen stays at the end of the first line; a space at the break is dropped.
        {"hyphen at position 60", std::string(60, 'a') + "-" + std::string(14, 'b'), 14,
         std::string(14, 'b'), std::string(60, 'a') + "-"},
        {"a hyphenated word across the margin", std::string(66, 'w') + " state-of", 2, "of",
         std::string(66, 'w') + " state-"},
        {"no break: hard break after 75", std::string(75, 'h'), 0, "", std::string(75, 'h')},
        {"a space at position 0 is no break", " " + std::string(74, 's'), 0, "",
         " " + std::string(74, 's')},
        {"space at position 1", "a " + std::string(73, 'b'), 73, std::string(73, 'b'), "a"},
        {"space at position 74, the last", std::string(74, 'c') + " ", 0, "", std::string(74, 'c')},
    };
    start_remote();
    for (const WrapCase &c : cases) {
        SCOPED_TRACE(c.name);
        begin_bulletin(c.name);
        size_t start = door.line.size();
        type(c.typed, " 2: " + c.carried);
        door.settle(300);
        EXPECT_EQ(door.line.substr(start),
                  c.typed + repeat(kWipe, c.wiped) + kEol + " 2: " + c.carried)
            << visible(door.line.substr(start));
        // Enter right after a break that carries nothing ends the entry; else finish the line.
        if (!c.carried.empty()) type("!\r", " 3: ");
        type("\r", kEditorMenu);
        save();
        std::vector<std::string> want = {c.first};
        if (!c.carried.empty()) want.push_back(c.carried + "!");
        EXPECT_EQ(saved_lines(), want);
    }
}

// The host's record may carry terminal controls in the caller's name: they must reach neither
// the stored author (shown to every reader) nor any screen.
TEST_F(EditorDoor, ControlCharactersOfTheRecordsCallerNameAreDropped) {
    start_remote("Mal\033]0;OWNED\a\033[2Jlory");
    begin_bulletin("Hello");
    type("text\r", " 2: ");
    type("\r", kEditorMenu);
    save();
    std::vector<Record> all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].author_field, field("Mal]0;OWNED[2Jlory", kAuthorSize));
    type("R", "[Y/n]");
    type("Y", "By  Mal]0;OWNED[2Jlory");
    EXPECT_EQ(door.line.find("\033]"), std::string::npos) << visible(door.line);
    EXPECT_EQ(door.line.find('\a'), std::string::npos) << visible(door.line);
}

// Lines past what the header's count can hold are refused with a word to the caller, and the
// rest of a long paste does not reach the editor menu as commands.
TEST_F(EditorDoor, APostingHoldsAtMost32767LinesAndSaysSo) {
    start_remote();
    begin_bulletin("Long");
    std::string paste;
    for (int i = 0; i < 40000; i++) paste += "x\r";  // 7233 lines too many
    paste += "A";  // would ask to abort, were it taken as a command
    mark = door.line.size();
    door.send(paste);
    ASSERT_TRUE(await("A bulletin holds at most 32767 lines: this one is full.", 60000))
        << visible(door.line.substr(door.line.size() > 300 ? door.line.size() - 300 : 0));
    ASSERT_TRUE(await(kEditorMenu, 20000));
    door.settle(300);
    EXPECT_EQ(door.line.find("Exit without saving", mark), std::string::npos);
    save();
    std::vector<Record> all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].line_count, 32767);
    EXPECT_EQ(all[0].lines.size(), 32767u);
    EXPECT_EQ(all[0].lines.back(), "x");
}

TEST_F(EditorDoor, EnterOnAnEmptyFirstLineAndSaveWritesNothing) {
    start_remote();
    begin_bulletin("Nothing");
    type("\r", kEditorMenu);
    std::string out = type("S", kMainMenu);
    EXPECT_EQ(out.find("Saving"), std::string::npos) << visible(out);
    EXPECT_FALSE(dir.exists("KOV.dat"));
    EXPECT_FALSE(dir.exists("KOV.idx"));
}

TEST_F(EditorDoor, ListDeleteInsertAndEditWorkOnTheNumberedLines) {
    start_remote();
    begin_bulletin("Commands");
    type("one\rtwo\rthree\r", " 4: ");
    type("\r", kEditorMenu);

    std::string out = type("L", kEditorMenu);
    EXPECT_EQ(out,
              kEol + kEol + " 1: one" + kEol + " 2: two" + kEol + " 3: three" + kEol + kEditorMenu)
        << visible(out);

    out = type("D", "Delete which line? ");
    EXPECT_EQ(out, kEol + kEol + "Delete which line? ");
    out = type("2\r", kEditorMenu);
    EXPECT_EQ(out, "2" + kEditorMenu) << visible(out);

    // Insert before line 1: the new lines come first and their prompts start at 1.
    type("I", "Insert text before which line? ");
    out = type("1\r", " 1: ");
    out = type("zero\r", " 2: ");
    EXPECT_EQ(out, "zero\r\n 2: ") << visible(out);
    type("\r", kEditorMenu);

    type("E", "Edit which line? ");
    out = type("3\r", "Replace what? ");
    EXPECT_EQ(out, "3" + kEol + " 3: three" + kEol + kEol + "Replace what? ") << visible(out);
    out = type("ee\r", "New:  ");
    EXPECT_EQ(out, "ee" + kEol + "Type what you want to put into the line" + kEol +
                       "instead of 'ee' " + kEol + kEol + "You can put as many as 71 characters" +
                       kEol + "here." + kEol + kEol + "     " + plain_ruler(73) + "New:  ")
        << visible(out);
    out = type("EE!\r", kEditorMenu);
    EXPECT_EQ(out, "EE!" + kEol + kEol + " 3: thrEE!" + kEol + kEditorMenu) << visible(out);

    out = type("L", kEditorMenu);
    EXPECT_NE(out.find(" 1: zero" + kEol + " 2: one" + kEol + " 3: thrEE!" + kEol),
              std::string::npos)
        << visible(out);
    save();
    EXPECT_EQ(saved_lines(), (std::vector<std::string>{"zero", "one", "thrEE!"}));
}

TEST_F(EditorDoor, EditReplacesTheFirstOccurrenceOnlyAndCanEmptyALine) {
    start_remote();
    begin_bulletin("Edits");
    type("a-b-c\rkeep\r", " 3: ");
    type("\r", kEditorMenu);

    type("E", "Edit which line? ");
    type("1\r", "Replace what? ");
    type("-\r", "New:  ");
    std::string out = type("+\r", kEditorMenu);
    EXPECT_NE(out.find(" 1: a+b-c" + kEol), std::string::npos) << visible(out);

    // A search text that is not in the line.
    type("E", "Edit which line? ");
    type("1\r", "Replace what? ");
    out = type("x\r", kEditorMenu);
    EXPECT_EQ(out, "x" + kEol + kEol + "Can't find 'x' in this line." + kEditorMenu)
        << visible(out);

    // An empty search text goes back to the menu without a word.
    type("E", "Edit which line? ");
    type("1\r", "Replace what? ");
    out = type("\r", kEditorMenu);
    EXPECT_EQ(out, kEditorMenu) << visible(out);

    // The whole line replaced by nothing leaves an empty line; the count is unchanged.
    type("E", "Edit which line? ");
    type("1\r", "Replace what? ");
    out = type("a+b-c\r", "New:  ");
    EXPECT_NE(out.find("You can put as many as 74 characters"), std::string::npos) << visible(out);
    type("\r", kEditorMenu);
    type("D", "Delete which line? ");
    out = type("3\r", kEditorMenu);
    EXPECT_NE(out.find("Invalid line number!"), std::string::npos) << visible(out);
    save();
    EXPECT_EQ(saved_lines(), (std::vector<std::string>{"", "keep"}));
}

TEST_F(EditorDoor, EditOfAFullLineWithAOneCharacterSearchOffersNoRoom) {
    start_remote();
    begin_bulletin("Full");
    type(std::string(74, 'x') + "y", " 2: ");
    type("\r", kEditorMenu);
    type("E", "Edit which line? ");
    type("1\r", "Replace what? ");
    std::string out = type("y\r", "New:  ");
    EXPECT_NE(out.find("You can put as many as 0 characters" + kEol + "here." + kEol + kEol +
                       "     ,," + kEol + "New:  "),
              std::string::npos)
        << visible(out);

    // Every key but Enter rings the bell, backspace too; BEL goes to the caller only.
    mark = door.line.size();
    door.send("ab\b");
    ASSERT_TRUE(await("\a\a\a"));
    out = type("\r", kEditorMenu);
    EXPECT_EQ(out, kEol + kEol + " 1: " + std::string(74, 'x') + kEol + kEditorMenu)
        << visible(out);
    save();
    EXPECT_EQ(saved_lines(), (std::vector<std::string>{std::string(74, 'x')}));
}

TEST_F(EditorDoor, InvalidLineNumbersAreRefusedAndDigitsBeforeALetterCount) {
    start_remote();
    begin_bulletin("Numbers");
    type("one\rtwo\rthree\r", " 4: ");
    type("\r", kEditorMenu);
    const std::vector<std::pair<std::string, std::string>> invalid = {
        {"0\r", "0"}, {"9\r", "9"}, {"ab\r", "ab"}, {"-1\r", "-1"}, {"1234\r", "123"}};
    for (const auto &c : invalid) {
        SCOPED_TRACE(visible(c.first));
        type("D", "Delete which line? ");
        std::string out = type(c.first, kEditorMenu);
        EXPECT_EQ(out, c.second + kEol + "Invalid line number!" + kEol + kEditorMenu)
            << visible(out);
    }
    type("D", "Delete which line? ");
    std::string out = type("\r", kEditorMenu);
    EXPECT_EQ(out, kEditorMenu) << visible(out);

    type("D", "Delete which line? ");
    type("2x\r", kEditorMenu);
    save();
    EXPECT_EQ(saved_lines(), (std::vector<std::string>{"one", "three"}));
}

TEST_F(EditorDoor, AbortAsksFirstAndYesDropsTheText) {
    start_remote();
    begin_bulletin("Dropped");
    type("gone\r", " 2: ");
    type("\r", kEditorMenu);
    std::string out = type("A", "Exit without saving Y/[N]?");
    EXPECT_EQ(out, kEol + "Exit without saving Y/[N]?");
    out = type("n", kEditorMenu);
    EXPECT_EQ(out, kEditorMenu) << visible(out);
    type("A", "Exit without saving Y/[N]?");
    type("y", kMainMenu);
    EXPECT_FALSE(dir.exists("KOV.dat"));

    // The next bulletin starts with an empty text.
    begin_bulletin("Kept");
    type("kept\r", " 2: ");
    type("\r", kEditorMenu);
    save();
    EXPECT_EQ(saved_lines(), (std::vector<std::string>{"kept"}));
}

// Keys typed ahead are taken in order by whoever reads keys next: what follows the Enter that
// ends the title goes to line entry, what follows the empty line that ends line entry goes to
// the editor menu and its prompts.  A paste gives the bulletin that slow typing gives.
struct TypeAheadCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> steps;  // keys at once, then wait for
    bool saved;
};

const std::vector<TypeAheadCase> &type_ahead_cases() {
    static const std::vector<TypeAheadCase> cases = {
        {"Slowly",
         {{"E", "bulletin:"},
          {"Title here\r", " 1: "},
          {"line one\r", " 2: "},
          {"line two\r", " 3: "},
          {"\r", kEditorMenu},
          {"S", kMainMenu}},
         true},
        {"OnePasteFromTheMenu", {{"ETitle here\rline one\rline two\r\rS", kMainMenu}}, true},
        {"TitleAndFirstLineInOneBatch",
         {{"E", "bulletin:"}, {"Title here\rline one\r", " 2: "}, {"line two\r\rS", kMainMenu}},
         true},
        {"EndOfEntryAndTheAbortPromptsAnswer",
         {{"E", "bulletin:"}, {"Title here\rline one\rline two\r\rAy", kMainMenu}},
         false},
        {"CrLfLineEnds", {{"ETitle here\r\nline one\r\nline two\r\n\r\nS", kMainMenu}}, true},
    };
    return cases;
}

class TypeAhead : public EditorDoor, public ::testing::WithParamInterface<size_t> {};

TEST_P(TypeAhead, KeysReachTheNextReaderInOrder) {
    const TypeAheadCase &c = type_ahead_cases()[GetParam()];
    start_remote();
    for (const auto &step : c.steps) type(step.first, step.second);
    std::vector<Record> all = records();
    if (!c.saved) {
        EXPECT_TRUE(all.empty());
        return;
    }
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].title_field.substr(0, 11), std::string("Title here") + '\0');
    EXPECT_EQ(all[0].lines, (std::vector<std::string>{"line one", "line two"}));
}

INSTANTIATE_TEST_SUITE_P(Editor, TypeAhead, ::testing::Range<size_t>(0, 5),
                         [](const ::testing::TestParamInfo<size_t> &p) {
                             return std::string(type_ahead_cases()[p.param].name);
                         });

TEST_F(EditorDoor, SaveAppendsTheExactRecordAtTheEndAndIndexesItByTheClock) {
    // An older record, not in any index, already in the data file.
    std::string old_record(kHeaderSize, '\0');
    old_record[0] = 1;
    old_record += "old\n";
    dir.write("KOV.dat", old_record);
    start_remote();

    const std::string title = std::string(73, 'T') + "!";  // 74 characters, the most
    begin_bulletin(title);
    type("first line\r \r", " 3: ");
    type("\r", kEditorMenu);
    std::string out = type("S", kMainMenu);
    EXPECT_EQ(out.substr(0, 2 * kEol.size() + 25 + kEol.size()),
              kEol + kEol + "Saving your bulletin....." + kEol)
        << visible(out);

    std::string data = dir.read("KOV.dat");
    ASSERT_EQ(data.substr(0, old_record.size()), old_record);
    std::string want = std::string("\x02\x00", 2) + field(title, kTitleSize) +
                       field(kCaller, kAuthorSize) + "first line\n \n";
    EXPECT_EQ(visible(data.substr(old_record.size())), visible(want));
    EXPECT_EQ(
        index_entries(dir.file("KOV.idx")),
        (std::vector<std::pair<std::string, int32_t>>{{kNowKey, (int32_t)old_record.size()}}));
}

TEST_F(EditorDoor, SavesInTheSameSecondAsAnExistingKeyTakeTheNextSeconds) {
    IndexFile ix;
    ASSERT_TRUE(index_create(dir.file("KOV.idx").c_str(), &ix, 0).ok());
    IndexEntry e;
    index_entry_set(&e, kNowKey, 0);
    ASSERT_TRUE(index_insert(&e, &ix).ok());
    EXPECT_TRUE(index_close(&ix).ok());
    start_remote();

    for (const char *title : {"second", "third"}) {
        begin_bulletin(title);
        type(std::string(title) + "\r", " 2: ");
        type("\r", kEditorMenu);
        save();
    }
    std::vector<Record> all = records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(index_entries(dir.file("KOV.idx")),
              (std::vector<std::pair<std::string, int32_t>>{
                  {kNowKey, 0}, {"1700000001", 0}, {"1700000002", (int32_t)all[0].end}}));
}

// Saving into a data file that cannot be written: the caller and the local screen are told,
// nothing is indexed, and the door goes back to the main menu.
void EditorDoor::expect_failed_save_reported() {
    start_remote();
    begin_bulletin("Lost");
    type("text\r", " 2: ");
    type("\r", kEditorMenu);
    std::string out = type("S", "Press a key to continue.");
    EXPECT_NE(out.find("your bulletin could not be saved"), std::string::npos) << visible(out);
    EXPECT_NE(door.screen.find("your bulletin could not be saved"), std::string::npos);
    type("x", kMainMenu);
    EXPECT_FALSE(dir.exists("KOV.idx"));
}

TEST_F(EditorDoor, ADataFileThatCannotBeOpenedIsReportedAndNothingIsIndexed) {
    ASSERT_EQ(mkdir(dir.file("KOV.dat").c_str(), 0755), 0);
    expect_failed_save_reported();
}

TEST_F(EditorDoor, ADataFileWhoseWritesFailIsReportedAndNothingIsIndexed) {
    ASSERT_EQ(symlink("/dev/full", dir.file("KOV.dat").c_str()), 0);
    expect_failed_save_reported();
}

TEST_F(EditorDoor, ModernTerminalKeysNeverReachTheTextOrTheMenu) {
    start_remote();
    type("E", "Please enter a title for your bulletin:");
    // A cursor key, a control character and the LF of CR LF in the title.
    type("T\033[Ci\x01\r\n", " 1: ");
    std::string out = type(
        "ab\033[Dc\x7f\x7f"
        "d\r\n",
        " 2: ");
    EXPECT_EQ(out, "abc" + kWipe + kWipe + "d\r\n 2: ") << visible(out);
    // The Linux console's F1 takes its letter along.
    out = type("x\ny\033OA\033[[Az\r\n", " 3: ");
    EXPECT_EQ(out, "xyz\r\n 3: ") << visible(out);
    // CR LF on an empty line ends the entry; the LF is no menu key.
    out = type("\r\n", kEditorMenu);
    EXPECT_EQ(quiet_output(), kEol + kEol + kEditorMenu) << visible(door.line.substr(mark));

    // A cursor key at the menu is one wrong key: one redraw, and its letter is no command.
    for (const char *key : {"\033[A", "\033OD", "\033[3~"}) {
        SCOPED_TRACE(visible(key));
        type(key, kEditorMenu);
        EXPECT_EQ(quiet_output(), kEditorMenu) << visible(door.line.substr(mark));
    }
    // The LF of a CR LF ending a line number is not taken as the next menu key.
    type("D", "Delete which line? ");
    type("9\r\n", kEditorMenu);
    EXPECT_EQ(quiet_output(), "9" + kEol + "Invalid line number!" + kEol + kEditorMenu)
        << visible(door.line.substr(mark));
    // At the abort question a cursor key is one key meaning No.
    type("A", "Exit without saving Y/[N]?");
    type("\033[A", kEditorMenu);
    EXPECT_EQ(quiet_output(), kEditorMenu) << visible(door.line.substr(mark));
    save();
    std::vector<Record> all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].title_field, field("Ti", kTitleSize));
    EXPECT_EQ(all[0].lines, (std::vector<std::string>{"ad", "xyz"}));
}

TEST_F(EditorDoor, LocalConsoleEditsAndSavesAsTheSysop) {
    start_local();
    std::string out = type("E", "\xBF");
    // Colour mode: the ruler in code page 437 line characters.
    EXPECT_NE(out.find("\xDA" + std::string(74, '\xC4') + "\xBF"), std::string::npos)
        << visible(out);
    type("Local\r", "1: ");
    // The local keyboard's cursor keys arrive as 0 and a scan code and are dropped whole.
    type("ab\033[D\033[[Bc\r", "2: ");
    type("\r", "Select: ");
    // The Delete key's scan code is the letter S: it must not save.
    type("\033[3~", "Select: ");
    door.settle(300);
    EXPECT_FALSE(dir.exists("KOV.dat"));
    type("S", kMainMenu);
    std::vector<Record> all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].author_field, field(kSysop, kAuthorSize));
    EXPECT_EQ(all[0].lines, (std::vector<std::string>{"abc"}));
}

}  // namespace
