// kov_addp end to end: the import text format, the command line, kov.ctl, the index opened or
// created, keys that collide with keys already in the index, and the files it refuses.
#include "import/import.h"  // kImportBlockSize

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/import_support.h"

using namespace importtest;
using kovtest::TestDir;
using kovtest::visible;

namespace {

// The two inner blanks tell a parser that skips the blanks after the keyword from one that
// squeezes or splits the name. Of the control line's five blanks, only the three after "sysop" may
// go.
const char kAuthor[] = "Night  Owl";
const char kControl[] = "sysop   Night  Owl\n";

// One import text with the exact database it must leave. `stored` drives three expectations at
// once: the data file's bytes, the index entries and, unless `adding` is set, the titles printed.
struct FormatCase {
    const char *name;
    std::string input;
    std::vector<Bulletin> stored;
    std::vector<std::string> adding = {};  // titles printed; empty means those of `stored`
};

std::vector<std::string> titles_of(const std::vector<Bulletin> &b) {
    std::vector<std::string> t;
    for (const Bulletin &x : b) t.push_back(x.title);
    return t;
}

// The change of letter at column 79 makes the cut visible: the first 79 characters of k100 are all
// 'a', so a single 'b' in the record means the line was kept too long.
const std::string k79(79, 'w');
const std::string k100 = std::string(79, 'a') + std::string(21, 'b');
// The 79-character limit counts the whole separator line, its three backslashes included, which
// leaves 76 for the title. The record's title field is 75 wide, so printing shows one 't' more
// than the data file holds.
const std::string kTitle76 = std::string(76, 't');

// The table is built once, on the first call. It encodes an asymmetry that is easy to break: a
// bulletin without lines is stored as an empty record when another separator follows it, but is
// dropped without an "Adding" line when the file ends there. So "\\\A, \\\B, b1" gives two
// records, while "\\\A, a, \\\B" gives only A. Comment lines count as no lines at all.
const std::vector<FormatCase> &format_cases() {
    static const std::vector<FormatCase> cases = {
        {"two bulletins, preamble, comment and empty line",
         "Notes for the operator\n\\\\\\First title\nline one\n\n; comment\nline three\n"
         "\\\\\\Second title\nonly line\n",
         {{"First title", {"line one", "", "line three"}}, {"Second title", {"only line"}}}},
        {"no separator imports nothing", "just text\nC:\\DOS\n", {}},
        {"empty file", "", {}},
        {"backslashes before the first separator are preamble",
         "C:\\DOS\n\\\\two\n\\\\\\T\nx\n",
         {{"T", {"x"}}}},
        {"separator after separator stores an empty bulletin",
         "\\\\\\A\n\\\\\\B\nb1\n",
         {{"A", {}}, {"B", {"b1"}}}},
        {"separator as last line stores nothing more",
         "\\\\\\A\na\n\\\\\\B\n",
         {{"A", {"a"}}},
         {"A"}},
        {"comments only: nothing stored at the end", "\\\\\\A\n; c1\n;\n", {}},
        {"title keeps its blanks and may be empty",
         "\\\\\\   spaced  \nx\n\\\\\\\ny\n",
         {{"   spaced  ", {"x"}}, {"", {"y"}}}},
        {"a fourth backslash belongs to the title", "\\\\\\\\X\nx\n", {{"\\X", {"x"}}}},
        {"only a ; in the first column is a comment", "\\\\\\A\n ;x\n;y\n", {{"A", {" ;x"}}}},
        {"long text line cut to 79",
         "\\\\\\A\n" + k100 + "\n" + k79 + "\r\n" + k79 + "x\r\n",
         {{"A", {k100.substr(0, 79), k79, k79}}}},
        {"79-character separator: 76 printed, 75 stored",
         "\\\\\\" + kTitle76 + "zzz\nx\n",
         {{kTitle76, {"x"}}}},
        {"last line without newline", "\\\\\\A\nfirst\nlast", {{"A", {"first", "last"}}}},
        {"CR LF is one newline, a lone CR is text",
         "\\\\\\A\r\nx\r\n\r\ny\rz\r\n",
         {{"A", {"x", "", "y\rz"}}}},
        {"0x1A ends the file", "\\\\\\A\nx\n\x1A\\\\\\B\ny\n", {{"A", {"x"}}}},
        {"0x1A inside a line ends it and the file",
         "\\\\\\A\nab\x1A"
         "cd\nef\n",
         {{"A", {"ab"}}}},
        {"0xFF is text", "\\\\\\A\nx\xFFy\n\xFF\n", {{"A", {"x\xFFy", "\xFF"}}}},
    };
    return cases;
}

// Each row gets a fresh directory and one run, so the database always starts out missing. In the
// first row the opening record takes 118 header bytes plus 9 + 1 + 11 bytes of text, 139 in all,
// so the second entry must be {1700000002, 139}.
TEST(ImportFormat, StoresExactRecordsAndEntries) {
    for (const FormatCase &c : format_cases()) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        dir.write("kov.ctl", kControl);
        dir.write("news.txt", c.input);
        const kovtest::Result r = run_addp(dir, {"-Inews.txt"});
        const std::vector<std::string> adding = c.adding.empty() ? titles_of(c.stored) : c.adding;
        EXPECT_EQ(r.exit_code, 0);
        // An import that finds no bulletins is still a success: exit code 0 and "done!" straight
        // after the opening lines.
        EXPECT_EQ(visible(r.out), visible(run_output("news.txt", "KOV", adding)));
        EXPECT_EQ(visible(dir.read("KOV.dat")), visible(data_bytes(c.stored, kAuthor)));
        // Even an input without bulletins must leave an index. The assertion ends the test here,
        // because index_entries would otherwise go on to read from an index it could not open.
        ASSERT_TRUE(dir.exists("KOV.idx"));
        // The clock stands still at kClock during the run, so the keys come from counting on: the
        // first bulletin gets kClock + 1, the next kClock + 2, and so on.
        EXPECT_EQ(index_entries(dir.file("KOV.idx")), entries_for(c.stored, kAuthor, kClock + 1));
        expect_sound_index(dir.file("KOV.idx"), dir.file("KOV.dat"));
    }
}

// `author` is the name as the control file gives it, before any cut; record_bytes trims it to the
// 41 bytes of the field when the expected record is built.
struct ControlCase {
    const char *name;
    std::string control;
    std::string author;
};

TEST(ImportControlFile, OnlySysopActs) {
    const std::string long_name(60, 'n');
    // Keywords with no meaning for the import must be accepted in silence. In the row with the
    // 300-character line, the part beyond the reader's limit has to be thrown away: read as a line
    // of its own it would start with an unknown keyword and end the run with 255, as the usage
    // test shows. That row also ends without a newline, so its last line must count too.
    const ControlCase cases[] = {
        {"inner and trailing blanks kept", "sysop   Night  Owl  \n", "Night  Owl  "},
        {"keywords ignore case, CR LF", "SYSOP Owl\r\n", "Owl"},
        {"later line wins, others ignored",
         "sysop First\nlastuser_path /tmp\ncolour 1 2 3 4 5\nmultitasker yes\nsysop Second\n",
         "Second"},
        {"no sysop line: empty author", "; nothing\n\nmultitasker\n", ""},
        {"name cut to the 41 of the field", "sysop " + long_name + "\n", long_name},
        {"long line cut, next line read", "multitasker " + std::string(300, 'x') + "\nsysop Owl",
         "Owl"},
        {"empty file", "", ""},
    };
    for (const ControlCase &c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        dir.write("kov.ctl", c.control);
        dir.write("news.txt", "\\\\\\T\nx\n");
        const kovtest::Result r = run_addp(dir, {"-Inews.txt"});
        // The program's output is added to a failure because a rejected control file explains
        // itself there.
        EXPECT_EQ(r.exit_code, 0) << visible(r.out);
        EXPECT_EQ(visible(dir.read("KOV.dat")), visible(data_bytes({{"T", {"x"}}}, c.author)));
    }
}

// An empty `control` means that no kov.ctl is written, not that an empty one is; the missing-file
// row depends on this. An empty control file is valid and has its row in the control file test.
struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    std::string control;  // written when not empty
    std::string message;
};

TEST(ImportUsage, ErrorsShowTheUsageScreenAndExit255) {
    // Options are judged from left to right and the first bad one decides the message, quoted
    // whole ("-Q9", not "-Q"). A prefix is checked as soon as it is read, which is why "-Da/b" is
    // reported ahead of the "-X" after it.
    const UsageCase cases[] = {
        {"no options", {}, kControl, "Missing command line options!"},
        {"no dash", {"news.txt"}, kControl, "All command line options must be prefixed by a '-'."},
        {"unknown letter", {"-X"}, kControl, "Unknown option '-X'"},
        {"lone dash", {"-"}, kControl, "Unknown option '-'"},
        {"first error wins", {"-Inews.txt", "-Q9", "bad"}, kControl, "Unknown option '-Q9'"},
        {"prefix with slash",
         {"-D../x", "-Inews.txt"},
         kControl,
         "The database prefix '../x' must be a plain name, not a path."},
        {"prefix with backslash",
         {"-Da\\b", "-Inews.txt"},
         kControl,
         "The database prefix 'a\\b' must be a plain name, not a path."},
        {"a bad prefix is the first error",
         {"-Da/b", "-X"},
         kControl,
         "The database prefix 'a/b' must be a plain name, not a path."},
        {"missing kov.ctl", {"-Inews.txt"}, "", "Trouble opening the control file 'KOV.CTL'."},
        {"unknown keyword",
         {"-Inews.txt"},
         "sysop Owl\ncolours 1 2\n",
         "Unknown key word 'colours' in KOV.CTL"},
        {"comment not in column 1",
         {"-Inews.txt"},
         "  ; note\n",
         "Unknown key word ';' in KOV.CTL"},
    };
    for (const UsageCase &c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        if (!c.control.empty()) dir.write("kov.ctl", c.control);
        // The input is valid in every row, so the option or the control file is the only thing
        // that can stop the run.
        dir.write("news.txt", "\\\\\\T\nx\n");
        const kovtest::Result r = run_addp(dir, c.args);
        EXPECT_EQ(r.exit_code, 255);
        // The usage screen is the entire output: these errors must be found before the lines that
        // open an import are printed. Failures to open the input or data file come later and have
        // those lines in front.
        EXPECT_EQ(visible(r.out), visible(usage_screen(c.message)));
        EXPECT_FALSE(dir.exists("KOV.dat"));
        EXPECT_FALSE(dir.exists("KOV.idx"));
    }
}

TEST(ImportUsage, InputFileThatCannotBeOpenedTouchesNoDatabaseFile) {
    // A name that does not exist, an empty name (a bare "-I") and a directory. The directory needs
    // a check of its own on Linux, where fopen opens one for reading without an error and only the
    // first read fails.
    const char *inputs[] = {"missing.txt", "", "folder"};
    for (const char *input : inputs) {
        SCOPED_TRACE(input);
        TestDir dir;
        dir.write("kov.ctl", kControl);
        ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
        const kovtest::Result r = run_addp(dir, {std::string("-I") + input});
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(
            visible(r.out),
            visible(run_opening(input, "KOV") +
                    usage_screen(std::string("Trouble opening the input file '") + input + "'.")));
        EXPECT_FALSE(dir.exists("KOV.dat"));
        EXPECT_FALSE(dir.exists("KOV.idx"));
    }
}

TEST(ImportUsage, DataFileThatCannotBeAppendedStopsBeforeAnyWrite) {
    TestDir dir;
    dir.write("kov.ctl", kControl);
    dir.write("news.txt", "\\\\\\T\nx\n");
    // A directory in the data file's place cannot be opened for appending by any user, so the test
    // also holds when run as root, which a read-only file would not ensure.
    ASSERT_EQ(mkdir(dir.file("KOV.dat").c_str(), 0755), 0);
    const kovtest::Result r = run_addp(dir, {"-Inews.txt"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(visible(r.out), visible(run_opening("news.txt", "KOV") +
                                      usage_screen("Trouble opening the data file '" +
                                                   dir.file("KOV.dat") + "' for appending.")));
    // The data file has to be opened before the index is created; in the other order a failed run
    // would leave an empty index behind.
    EXPECT_FALSE(dir.exists("KOV.idx"));
}

TEST(ImportOptions, LettersAnyCaseAnyOrderLaterWins) {
    struct Case {
        std::vector<std::string> args;
        std::string prefix;
    };
    // A bare "-D" falls back to the default prefix. In the row with repeated options other.txt
    // does not exist, so the run succeeds only if names are opened after the whole command line
    // has been read. The last row checks that a long prefix reaches the screen and the file names
    // uncut.
    const Case cases[] = {
        {{"-Dbul", "-Inews.txt"}, "bul"},
        {{"-inews.txt", "-dbul"}, "bul"},
        {{"-D", "-Inews.txt"}, "KOV"},
        {{"-Dold", "-Iother.txt", "-Dnew", "-Inews.txt"}, "new"},
        {{"-Dlonger_than_nine", "-Inews.txt"}, "longer_than_nine"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix);
        TestDir dir;
        dir.write("kov.ctl", kControl);
        dir.write("news.txt", "\\\\\\T\nx\n");
        const kovtest::Result r = run_addp(dir, c.args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(visible(r.out), visible(run_output("news.txt", c.prefix, {"T"})));
        EXPECT_EQ(dir.read(c.prefix + ".dat"), data_bytes({{"T", {"x"}}}, kAuthor));
        EXPECT_EQ(index_entries(dir.file(c.prefix + ".idx")),
                  entries_for({{"T", {"x"}}}, kAuthor, kClock + 1));
    }
}

TEST(ImportOptions, DatabaseBesideTheProgramInputFromTheCurrentDirectory) {
    TestDir dir;
    dir.write("kov.ctl", kControl);
    ASSERT_EQ(mkdir(dir.file("work").c_str(), 0755), 0);
    dir.write("work/news.txt", "\\\\\\T\nx\n");
    // The program starts with `work` as its current directory, where only news.txt lies. The
    // relative input name is resolved there, while kov.ctl and the database belong to the
    // program's own directory.
    const kovtest::Result r = run_addp(dir, {"-Inews.txt"}, kClock, dir.file("work"));
    EXPECT_EQ(r.exit_code, 0) << visible(r.out);
    EXPECT_EQ(dir.read("KOV.dat"), data_bytes({{"T", {"x"}}}, kAuthor));
    EXPECT_TRUE(dir.exists("KOV.idx"));
    EXPECT_FALSE(dir.exists("work/KOV.dat"));
    EXPECT_FALSE(dir.exists("work/KOV.idx"));
}

TEST(ImportIndex, ExistingDatabaseIsExtended) {
    TestDir dir;
    dir.write("kov.ctl", kControl);
    // "Two" is stored without lines because a separator follows it in first.txt. The "Three" that
    // closes that file has no lines and nothing after it, so it must leave no record; the second
    // run stores the only "Three".
    const std::vector<Bulletin> first = {{"One", {"a"}}, {"Two", {}}};
    const std::vector<Bulletin> second = {{"Three", {"b", "c"}}};
    dir.write("first.txt", "\\\\\\One\na\n\\\\\\Two\n\\\\\\Three\n");
    dir.write("second.txt", "\\\\\\Three\nb\nc\n");
    ASSERT_EQ(run_addp(dir, {"-Ifirst.txt"}).exit_code, 0);
    ASSERT_EQ(run_addp(dir, {"-Isecond.txt"}, kClock + 100).exit_code, 0);
    const std::string before = data_bytes(first, kAuthor);
    EXPECT_EQ(dir.read("KOV.dat"), data_bytes(second, kAuthor, before));
    std::vector<Entry> want = entries_for(first, kAuthor, kClock + 1);
    const std::vector<Entry> more = entries_for(second, kAuthor, kClock + 101, before.size());
    // The new record starts where the old data ends: 120 bytes for One and 118 for Two put it at
    // offset 238, under key kClock + 101. Appending the lists keeps key order because the second
    // run's clock is later.
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(index_entries(dir.file("KOV.idx")), want);
    expect_sound_index(dir.file("KOV.idx"), dir.file("KOV.dat"));
}

TEST(ImportIndex, MissingIndexIsCreatedBesideAnExistingDataFile) {
    TestDir dir;
    dir.write("kov.ctl", kControl);
    dir.write("KOV.dat", "");
    dir.write("news.txt", "no bulletins here\n");
    EXPECT_EQ(run_addp(dir, {"-Inews.txt"}).exit_code, 0);
    EXPECT_EQ(dir.read("KOV.dat"), "");
    // An index without entries is still a file of fixed size with content of its own, so a file
    // merely created and left at zero bytes fails here.
    EXPECT_EQ(dir.read("KOV.idx").size(), 1030u);
    EXPECT_TRUE(index_entries(dir.file("KOV.idx")).empty());
}

// A second import within the same second meets the first one's keys: each refused key moves the
// run on a second, so every bulletin is stored with an entry and the keys stay ascending.
TEST(ImportIndex, KeysTakenInTheIndexMoveTheRunOn) {
    TestDir dir;
    dir.write("kov.ctl", kControl);
    // Every bulletin in both runs has one line of one character, hence a record of 118 + 2 = 120
    // bytes, which makes the offsets easy to follow.
    const std::vector<Bulletin> run1 = {{"A", {"a"}}, {"B", {"b"}}};
    const std::vector<Bulletin> run2 = {{"C", {"c"}}, {"D", {"d"}}, {"E", {"e"}}};
    dir.write("one.txt", "\\\\\\A\na\n\\\\\\B\nb\n");
    dir.write("two.txt", "\\\\\\C\nc\n\\\\\\D\nd\n\\\\\\E\ne\n");
    ASSERT_EQ(run_addp(dir, {"-Ione.txt"}).exit_code, 0);
    // Same clock as the run before, so this run also begins at kClock + 1 and meets A's key, then
    // B's. C lands on kClock + 3 at offset 240, D on + 4 at 360 and E on + 5 at 480.
    ASSERT_EQ(run_addp(dir, {"-Itwo.txt"}).exit_code, 0);
    const std::string before = data_bytes(run1, kAuthor);
    EXPECT_EQ(dir.read("KOV.dat"), data_bytes(run2, kAuthor, before));
    std::vector<Entry> want = entries_for(run1, kAuthor, kClock + 1);
    const std::vector<Entry> more = entries_for(run2, kAuthor, kClock + 3, before.size());
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(index_entries(dir.file("KOV.idx")), want);
    expect_sound_index(dir.file("KOV.idx"), dir.file("KOV.dat"));
}

// Keys taken with gaps: each bulletin takes the first free second at or after its own.
TEST(ImportIndex, TakenKeysWithGapsAreSkipped) {
    TestDir dir;
    dir.write("kov.ctl", kControl);
    {
        // The index is filled directly through the store, since imports alone would leave no gaps
        // in the keys. It is closed before the program starts, so the program finds a complete
        // file.
        IndexFile ix;
        index_create(dir.file("KOV.idx").c_str(), &ix, 0);
        for (long long k : {kClock + 1, kClock + 2, kClock + 4}) {
            IndexEntry e;
            index_entry_set(&e, std::to_string(k).c_str(), 0);
            ASSERT_EQ(index_insert(&e, &ix), kIndexOk);
        }
        index_close(&ix);
    }
    dir.write("news.txt", "\\\\\\A\na\n\\\\\\B\nb\n\\\\\\C\nc\n");
    ASSERT_EQ(run_addp(dir, {"-Inews.txt"}).exit_code, 0);
    const std::vector<Entry> got = index_entries(dir.file("KOV.idx"));
    // One size serves for all three records: each has a single one-character line, and title and
    // author fill fields of fixed width.
    const size_t rec = record_bytes({"A", {"a"}}, kAuthor).size();
    // The data file is new, so A's record is at offset 0 like the planted entries, and only its
    // key tells it apart. B is due at + 4, finds it taken and moves to + 5; C simply follows at +
    // 6, which shows that a skip shifts the rest of the run.
    const std::vector<Entry> want = {
        {std::to_string(kClock + 1), 0},
        {std::to_string(kClock + 2), 0},
        {std::to_string(kClock + 3), 0},  // A: +1 and +2 taken
        {std::to_string(kClock + 4), 0},
        {std::to_string(kClock + 5), static_cast<int32_t>(rec)},      // B: +4 taken
        {std::to_string(kClock + 6), static_cast<int32_t>(2 * rec)},  // C
    };
    EXPECT_EQ(got, want);
}

// A full disk while a bulletin is written (here the file-size limit, which the program
// inherits, stops the data file's growth inside the second record while the index and its
// journal still fit): the bulletins before stay indexed, the broken one gets no entry, and the
// run says so instead of "done!".
TEST(ImportFailure, DataFileWriteErrorLeavesNoEntryForTheBrokenRecord) {
    // One-line records take 120 bytes. A ends at 1900 + 120 = 2020, within the limit; B would end
    // at 2140 and is cut off after 80 bytes. The limit holds for each file separately, so the
    // index must stay below 2100 bytes as well.
    constexpr size_t kOldRecords = 1900;     // bytes already in the data file
    constexpr rlim_t kFileSizeLimit = 2100;  // A fits after them, B does not
    TestDir dir;
    dir.write("kov.ctl", kControl);
    dir.write("news.txt", "\\\\\\A\na\n\\\\\\B\nb\n");
    dir.write("KOV.dat", std::string(kOldRecords, 'x'));
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, so the soft one can be
    // raised again afterwards without privileges.
    struct rlimit limited = before;
    limited.rlim_cur = kFileSizeLimit;
    // An ignored signal stays ignored across exec, so the program started below inherits this too.
    // With the default action the signal would kill it before it could report the error.
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const kovtest::Result r = run_addp(dir, {"-Inews.txt"});
    // Limit and signal belong to the whole test process, so both are put back before the first
    // check: a failed assertion returns from the test at once and would leave them in force for
    // the tests that follow.
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, SIG_DFL);
    // A write error during the import ends with 1, unlike the 255 of the errors that show the
    // usage screen.
    EXPECT_EQ(r.exit_code, 1);
    // B's title appears although its record fails, because "Adding" is printed before the write
    // error is reported.
    EXPECT_EQ(visible(r.out),
              visible(run_opening("news.txt", "KOV") +
                      "Adding 'A'\nAdding 'B'\n\n  Trouble writing the data file '" +
                      dir.file("KOV.dat") + "'.\n"));
    const std::vector<Entry> got = index_entries(dir.file("KOV.idx"));
    ASSERT_EQ(got.size(), 1u);
    // The offset counts from the start of the file, old bytes included; 0 would mean that the
    // existing data was ignored.
    EXPECT_EQ(got[0].offset, (int32_t)kOldRecords);
}

}  // namespace

// The database holds code page 437: a UTF-8 import file (found so by its first line with a
// byte from 0x80 up, or named so by -C) is stored converted, '?' for what code page 437 lacks;
// any other file byte for byte.
TEST(ImportCharset, AUtf8FileIsStoredAsCodePage437) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string input;
        std::vector<Bulletin> stored;
    };
    const std::string accents79 = [] {  // 79 characters of two UTF-8 bytes each
        std::string s;
        // Eighty characters make 160 bytes, one character past the limit. A cut at 79 bytes would
        // leave 39 whole characters and half of another, and no cut at all would leave 80, so
        // exactly 79 proves that characters are counted after conversion.
        for (int i = 0; i < 80; i++) s += "\xc3\xa9";
        return s;
    }();
    // Ignored lines before `text` that put its byte `at` first in the reader's second block.
    const auto at_seam = [](const std::string &text, size_t at) {
        // With this many bytes in front, text[at] lands on offset kImportBlockSize. `at` must be
        // well below the block size or the subtraction wraps. The filler is plain ASCII without
        // separators: it counts as preamble and cannot decide the character set.
        const size_t before = kImportBlockSize - at;
        std::string fill;
        while (fill.size() + 80 < before) fill += std::string(77, 'p') + "\r\n";
        // The loop stops with 2 to 80 bytes to go, so this line holds 1 to 79 'q' and its newline,
        // and the count cannot wrap below zero.
        fill += std::string(before - fill.size() - 1, 'q') + "\n";
        return fill + text;
    };
    // In code page 437 the byte 0x82 is the accented e that UTF-8 writes as C3 A9. Alone, 0x82 is
    // no valid UTF-8, so the second row must pass through unchanged. The euro sign has no place in
    // the code page and its three bytes become one '?'. In the seam rows the separator line takes
    // bytes 0 to 4 of the text: with `at` 8, C3 is byte 7, the last of the first block, and A9
    // opens the second.
    const Case cases[] = {
        {"UTF-8, found so",
         {"-Inews.txt"},
         "plain notes first\n\\\\\\Caf\xc3\xa9 news\nna\xc3\xafve \xe2\x82\xac 5\n",
         {{"Caf\x82 news", {"na\x8bve ? 5"}}}},
        {"code page 437 bytes are no UTF-8",
         {"-Inews.txt"},
         "\\\\\\Caf\x82 news\n\xc4\xc4 line \xb3\n",
         {{"Caf\x82 news", {"\xc4\xc4 line \xb3"}}}},
        {"-Ccp437 keeps bytes that happen to be UTF-8",
         {"-Ccp437", "-Inews.txt"},
         "\\\\\\\xc3\xa9t\xc3\xa9\nx\n",
         {{"\xc3\xa9t\xc3\xa9", {"x"}}}},
        {"-Cutf8 turns a broken sequence into '?'",
         {"-Cutf8", "-Inews.txt"},
         "\\\\\\Title\nbad \xc3 end \xa9\n",
         {{"Title", {"bad ? end ?"}}}},
        // The file's set is found however far into a long line its first such byte is.
        {"UTF-8 found at the 38th byte of a line",
         {"-Inews.txt"},
         "\\\\\\T\n" + std::string(37, 'a') + "\xc3\xa9" + std::string(30, 'b') + "\n",
         {{"T", {std::string(37, 'a') + "\x82" + std::string(30, 'b')}}}},
        {"UTF-8 found at the 58th byte of a line",
         {"-Inews.txt"},
         "\\\\\\T\n" + std::string(57, 'a') + "\xc3\xa9" + std::string(15, 'b') + "\n",
         {{"T", {std::string(57, 'a') + "\x82" + std::string(15, 'b')}}}},
        // A line's bytes from 0x80 up are found whichever block of the file they lie in.
        {"a UTF-8 sequence split between two blocks",
         {"-Inews.txt"},
         at_seam("\\\\\\T\nab\xc3\xa9"
                 "cd\n",
                 8),
         {{"T",
           {"ab\x82"
            "cd"}}}},
        {"a line's only UTF-8 in the next block",
         {"-Inews.txt"},
         at_seam("\\\\\\T\n" + std::string(20, 'a') + "\xc3\xa9\n", 15),
         {{"T", {std::string(20, 'a') + "\x82"}}}},
        {"a line's only UTF-8 in the block before",
         {"-Inews.txt"},
         at_seam("\\\\\\T\n\xc3\xa9" + std::string(20, 'b') + "\n", 12),
         {{"T", {"\x82" + std::string(20, 'b')}}}},
        {"79 characters of a UTF-8 line count, not 79 bytes",
         {"-Inews.txt"},
         "\\\\\\T\n" + accents79 + "\n",
         {{"T", {std::string(79, '\x82')}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        dir.write("kov.ctl", kControl);
        dir.write("news.txt", c.input);
        const kovtest::Result r = run_addp(dir, c.args);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        // Only the data file is compared. What the screen shows for such titles depends on the
        // locale, which the next test sets explicitly.
        EXPECT_EQ(visible(dir.read("KOV.dat")), visible(data_bytes(c.stored, kAuthor)));
    }
}

// kov_addp's own lines follow the terminal: a code page 437 title goes to a UTF-8 terminal
// as UTF-8, to any other as it is stored.
TEST(ImportCharset, TitlesOnTheScreenFollowTheTerminalsLocale) {
    struct Case {
        const char *locale;
        std::string shown;
    };
    // The stored bytes are the same in both rows: 0x82 and 0xC4, the second being a horizontal box
    // line, U+2500, which is E2 94 80 in UTF-8. LC_ALL is used because it overrides the other
    // locale variables that the test may inherit.
    const Case cases[] = {{"LC_ALL=C.UTF-8", "Adding 'Caf\xc3\xa9 \xe2\x94\x80'"},
                          {"LC_ALL=C", "Adding 'Caf\x82 \xc4'"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.locale);
        TestDir dir;
        dir.write("kov.ctl", kControl);
        dir.write("news.txt", "\\\\\\Caf\x82 \xc4\nx\n");
        // The options are filled in by hand because run_addp has no way to ask for a terminal or
        // to set the environment.
        kovtest::RunOptions opt;
        opt.args = {"-Inews.txt"};
        opt.mode = kovtest::Mode::Pty;
        opt.env = {c.locale};
        opt.fake_time = kClock;
        opt.clock_speed = 0;
        const kovtest::Result r = kovtest::run(dir.program("kov_addp"), opt);
        EXPECT_EQ(r.exit_code, 0);
        // The title line is searched for rather than the whole output compared, since a terminal
        // may turn each newline into CR LF.
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << visible(r.out);
    }
}
