// The door's start-up in-process: the command line, kov.ctl as the door reads it, the shared
// control-file reader at both line limits, and the last-caller record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/control_file.h"
#include "door/command_line.h"
#include "door/startup.h"
#include "settings/settings.h"
#include "tests/support/test_env.h"

namespace {

// Gives the readers a real file for as long as the object lives, since they take a path and not
// text. Keep it as a local: a copy would unlink the same path a second time.
class ScratchFile {
   public:
    explicit ScratchFile(const std::string& bytes) {
        // mkstemp writes the chosen name over the Xs, so this must be a writable array, and the
        // path is copied only after the call.
        char name[] = "/tmp/kov_door_startup_XXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            ssize_t n = write(fd, bytes.data(), bytes.size());
            (void)n;
            close(fd);
        }
    }
    ~ScratchFile() { unlink(path.c_str()); }
    std::string path;
};

// Builds the argument vector a main would get. The program path goes in first, because the tests
// expect the file names to take its directory, and it must go in before any pointers are taken,
// since an insert moves the strings.
void parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/opt/bbs/door/kovp");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    parse_command_line(static_cast<int>(args.size()), argv.data());
}

// Runs the control-file reader on the given text from freshly reset settings, so nothing carries
// over from one call to the next. Local mode is set after the reset, which would otherwise undo
// it, and before the read, which acts on it. The file is gone on return; only door_settings keeps
// the result.
void read_ctl(const std::string& text, int local = 0) {
    reset_door_settings();
    door_settings.local_mode = static_cast<int16_t>(local);
    ScratchFile file(text);
    snprintf(door_settings.control_file_name, kPathCapacity, "%s", file.path.c_str());
    read_control_file();
}

// All five spellings switch express mode on; the rest of the argument decides the two flags. A '{'
// after the sign changes nothing, "}zz" leaves both flags at 0, and a lower-case x with '-' sets
// both.
TEST(DoorCommandLine, ExpressOptions) {
    struct Case {
        const char* arg;
        int no_stop;
        int reverse;
    } cases[] = {{"-X-}", 1, 0}, {"-X+{", 0, 1}, {"-X+", 0, 1}, {"-x-", 1, 1}, {"-X+}zz", 0, 0}};
    for (const Case& c : cases) {
        // Without this a flag set by one row could still be there to satisfy the next.
        reset_door_settings();
        parse({c.arg});
        EXPECT_EQ(door_settings.express_mode, 1) << c.arg;
        EXPECT_EQ(door_settings.no_stop, c.no_stop) << c.arg;
        EXPECT_EQ(door_settings.reverse_order, c.reverse) << c.arg;
    }
}

TEST(DoorCommandLine, NumbersPrefixAndLocalMode) {
    reset_door_settings();
    // Text that is no number gives port 0, the later of two -D options wins, and "-kfoo" counts as
    // -k despite its tail.
    parse({"-Pabc", "-t42", "-Dnews", "-Dold", "-B2400", "-kfoo"});
    EXPECT_EQ(door_settings.port_number, 0);
    EXPECT_EQ(door_settings.task_number, 42);
    EXPECT_STREQ(door_settings.database_prefix, "old");
    EXPECT_EQ(door_settings.local_mode, 1);
    EXPECT_EQ(door_settings.colour_mode, 1);
    // No reset comes before this second parse, so it also shows what an earlier parse leaves
    // behind: the bare -D gives "KOV" and not the "old" of the first call. The number after -P may
    // follow a blank and ends at the first other character, so " 5x" is 5.
    parse({"-P 5x", "-D", "-#"});
    EXPECT_EQ(door_settings.port_number, 5);
    EXPECT_STREQ(door_settings.database_prefix, "KOV");
    EXPECT_EQ(door_settings.open_by_name, 1);
    EXPECT_EQ(door_settings.local_mode, 0);  // reset at every parse
    // A number too large for 32 bits stops at the largest value instead of wrapping.
    parse({"-P99999999999"});
    EXPECT_EQ(door_settings.port_number, INT32_MAX);
}

// The prefix names only the data and index files; kov.ctl and kov_no keep their names. The display
// file has no extension after the parse, because that depends on the colour mode, so
// complete_display_name must run once colour_mode is final.
TEST(DoorCommandLine, FileNamesSitBesideTheProgram) {
    reset_door_settings();
    parse({"-Dnews"});
    EXPECT_STREQ(door_settings.data_file_name, "/opt/bbs/door/news.dat");
    EXPECT_STREQ(door_settings.index_file_name, "/opt/bbs/door/news.idx");
    EXPECT_STREQ(door_settings.control_file_name, "/opt/bbs/door/kov.ctl");
    EXPECT_STREQ(door_settings.no_new_file_name, "/opt/bbs/door/kov_no");
    door_settings.colour_mode = 0;
    complete_display_name();
    EXPECT_STREQ(door_settings.no_new_file_name, "/opt/bbs/door/kov_no.bbs");
}

TEST(DoorCommandLine, ALongPrefixIsAllowed) {
    reset_door_settings();
    parse({"-Dbulletins_of_the_week"});
    EXPECT_STREQ(door_settings.data_file_name, "/opt/bbs/door/bulletins_of_the_week.dat");
}

TEST(DoorCommandLine, ColourChoosesBannerAndDisplayFile) {
    for (int colour : {0, 1}) {
        reset_door_settings();
        // Parsing again in each turn brings back the bare kov_no, so the second extension is not
        // added to a name that already has one.
        parse({"-P1"});
        door_settings.colour_mode = static_cast<int16_t>(colour);
        complete_display_name();
        choose_banner();
        EXPECT_STREQ(door_settings.banner, colour ? kColourBanner : kPlainBanner);
        EXPECT_STREQ(door_settings.no_new_file_name,
                     colour ? "/opt/bbs/door/kov_no.gbs" : "/opt/bbs/door/kov_no.bbs");
    }
}

TEST(DoorControlFile, KeywordsIgnoreCaseAndLaterLinesOverride) {
    read_ctl("COLOUR 15 14 11 7 30\nSysop First\nsysop Second\n");
    EXPECT_EQ(door_settings.colour_frame, 15);
    EXPECT_EQ(door_settings.colour_title, 14);
    EXPECT_EQ(door_settings.colour_header, 11);
    EXPECT_EQ(door_settings.colour_text, 7);
    EXPECT_EQ(door_settings.colour_prompt, 30);
    EXPECT_STREQ(door_settings.sysop_name, "Second");
}

// An item that is missing or unreadable leaves the earlier value alone. Here the second line
// changes only frame and title, and the third sets frame to 9 and stops at 'x', so title stays 14
// and the 8 is not stored.
TEST(DoorControlFile, ColourLineIsReadUpToTheFirstItemThatIsNoNumber) {
    read_ctl("colour 1 2 3 4 5\ncolour 15 14\ncolour 9 x 8\n");
    EXPECT_EQ(door_settings.colour_frame, 9);
    EXPECT_EQ(door_settings.colour_title, 14);
    EXPECT_EQ(door_settings.colour_header, 3);
    EXPECT_EQ(door_settings.colour_text, 4);
    EXPECT_EQ(door_settings.colour_prompt, 5);
    // 65551 is 65536 + 15, so its low 16 bits give 15.
    read_ctl("colour -1 65551\n");
    EXPECT_EQ(door_settings.colour_frame, -1);
    EXPECT_EQ(door_settings.colour_title, 15);  // 16 bits kept
}

// Blanks and tabs are skipped before the keyword and before the name, but the rest of the line is
// kept as it stands, up to 41 characters.
TEST(DoorControlFile, SysopNameKeepsInnerAndTrailingBlanks) {
    read_ctl("sysop   Night  Owl  \n");
    EXPECT_STREQ(door_settings.sysop_name, "Night  Owl  ");
    read_ctl("  SYSOP Owl\n");
    EXPECT_STREQ(door_settings.sysop_name, "Owl");
    read_ctl("\tsysop\tOwl\n");
    EXPECT_STREQ(door_settings.sysop_name, "Owl");
    read_ctl("sysop " + std::string(60, 'n') + "\n");
    EXPECT_EQ(std::string(door_settings.sysop_name), std::string(41, 'n'));
}

// The caller's name is copied from the sysop line in local mode only, and stays empty if there is
// no such line. For a remote call it is left for the last-caller record to fill.
TEST(DoorControlFile, LocalModeMakesTheSysopTheCaller) {
    read_ctl("sysop Night Owl\n", 1);
    EXPECT_STREQ(door_settings.caller_name, "Night Owl");
    read_ctl("multitasker yes\n", 1);
    EXPECT_STREQ(door_settings.caller_name, "");
    read_ctl("sysop Night Owl\n", 0);
    EXPECT_STREQ(door_settings.caller_name, "");
}

// The path ends at its first blank, and either slash counts as a separator already present. An
// absent path stays empty: adding a separator would turn it into the root directory.
TEST(DoorControlFile, LastuserPathGetsOneSeparator) {
    struct Case {
        const char* line;
        const char* dir;
    } cases[] = {{"lastuser_path /bbs/node", "/bbs/node/"},
                 {"lastuser_path /bbs/node/", "/bbs/node/"},
                 {"lastuser_path C:\\BBS\\", "C:\\BBS\\"},
                 {"lastuser_path /bbs   and a remark", "/bbs/"},
                 {"lastuser_path", ""}};
    for (const Case& c : cases) {
        read_ctl(std::string(c.line) + "\n");
        EXPECT_STREQ(door_settings.lastuser_file_name, c.dir) << c.line;
    }
}

TEST(DoorControlFile, TextModeCommentsBlankLinesAndTheEndMark) {
    // The literal is split after \x1a because the 'b' of "bogus" would otherwise be read as
    // another hex digit. Reading must stop at that byte, since "bogus" as a keyword would end the
    // program with 255.
    read_ctl(
        ";colour 1 1 1 1 1\r\n\r\n   \r\nsysop Owl\r\ncolour 2 2 2 2 2\x1a"
        "bogus\n");
    EXPECT_STREQ(door_settings.sysop_name, "Owl");
    EXPECT_EQ(door_settings.colour_frame, 2);
    read_ctl("");
    EXPECT_STREQ(door_settings.sysop_name, "");
    read_ctl("sysop Owl");  // a last line without a line end
    EXPECT_STREQ(door_settings.sysop_name, "Owl");
}

// Keywords must match whole, so "colours" is refused, and ';' opens a comment only in the first
// column. EXPECT_EXIT runs its statement in a child process, so the exit does not end the test
// program.
TEST(DoorControlFileDeath, UnknownKeywordsAndAMissingFileEndWith255) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {{"color 15 14 11 7 30\n", "Unknown key word 'color' in KOV.CTL"},
                 {"colours 1 2 3 4 5\n", "Unknown key word 'colours' in KOV.CTL"},
                 {"  ; a note\n", "Unknown key word ';' in KOV.CTL"}};
    for (const Case& c : cases) {
        // The usage screen goes to standard output; the death test reads standard error.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                read_ctl(c.text);
            },
            ::testing::ExitedWithCode(255), std::string("Error: ") + c.message)
            << c.text;
    }
    reset_door_settings();
    snprintf(door_settings.control_file_name, kPathCapacity, "/nonexistent/kov.ctl");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            read_control_file();
        },
        ::testing::ExitedWithCode(255), "Error: Trouble opening the control file 'KOV.CTL'.");
}

// The shared reader at the two programs' line limits: the rest of a long line is skipped
// and the next line is read normally.
std::vector<std::string> lines_seen;
// Copies the text into a string of its own, so the list does not depend on what the reader does
// with its buffer afterwards.
void collect(char* line) {
    lines_seen.emplace_back(line);
}

// The 249 and 79 character lines each fill one limit exactly, which must not produce an extra
// empty line. The count of four also shows that the tail of the 306-character line is not
// delivered as a line.
TEST(SharedControlReader, LongLinesAreCutToEachProgramsLimit) {
    std::string long_line = "sysop " + std::string(300, 'x');
    ScratchFile file(long_line + "\n" + "multitasker\n" + std::string(249, 'y') + "\n" +
                     std::string(79, 'z'));
    for (int limit : {kDoorControlLineChars, kImportControlLineChars}) {
        lines_seen.clear();
        read_control_lines(file.path.c_str(), limit, collect);
        ASSERT_EQ(lines_seen.size(), 4u) << limit;
        EXPECT_EQ(lines_seen[0], long_line.substr(0, static_cast<size_t>(limit)));
        EXPECT_EQ(lines_seen[1], "multitasker");
        // The 79 is written out, so it holds only while the smaller limit is 79.
        EXPECT_EQ(lines_seen[2], std::string(static_cast<size_t>(limit < 249 ? 79 : 249), 'y'));
        EXPECT_EQ(lines_seen[3], std::string(79, 'z'));
    }
}

// Words count from 1, and asking for one that is not there empties the buffer, which still held
// "two". The keyword is matched without regard to case but handed back as typed.
TEST(SharedControlReader, WordsAndBlanks) {
    char word[kControlWordCapacity];
    control_line_word("  one\ttwo   three", 2, word, sizeof word);
    EXPECT_STREQ(word, "two");
    control_line_word("one", 3, word, sizeof word);
    EXPECT_STREQ(word, "");
    EXPECT_EQ(control_line_keyword(" MultiTasker x", word, sizeof word), kControlMultitasker);
    EXPECT_STREQ(word, "MultiTasker");
    char text[] = "   a b ";
    strip_leading_blanks(text);
    EXPECT_STREQ(text, "a b ");
}

// Task 0 means the plain name. Other numbers are padded to two digits, and a third digit lengthens
// the name rather than being cut.
TEST(DoorLastuser, FileNameByTaskNumber) {
    struct Case {
        int task;
        const char* name;
    } cases[] = {{0, "lastuser.bbs"},  {1, "lastus01.bbs"},  {7, "lastus07.bbs"},
                 {10, "lastus10.bbs"}, {42, "lastus42.bbs"}, {123, "lastus123.bbs"}};
    for (const Case& c : cases) {
        char name[64];
        lastuser_base_name(c.task, name, sizeof name);
        EXPECT_STREQ(name, c.name) << c.task;
    }
}

// Builds a last-caller record by chained setters. All bytes start at zero, so a field not set
// reads as 0 and a short name gets its terminator from the bytes left untouched.
struct Record {
    unsigned char bytes[kLastuserRecordSize] = {};
    Record& name(const std::string& text) {
        for (size_t i = 0; i < text.size() && i < sizeof bytes; i++) {
            bytes[i] = static_cast<unsigned char>(text[i]);
        }
        return *this;
    }
    // Stored low byte first: 600 is 0x0258, so the bytes are 0x58 and 0x02.
    Record& minutes(unsigned m) {
        bytes[kLastuserMinutesOffset] = m & 0xFF;
        bytes[kLastuserMinutesOffset + 1] = (m >> 8) & 0xFF;
        return *this;
    }
    Record& flags(unsigned f) {
        bytes[kLastuserFlagsOffset] = f & 0xFF;
        bytes[kLastuserFlagsOffset + 1] = (f >> 8) & 0xFF;
        return *this;
    }
    Record& screen(unsigned lines) {
        bytes[kLastuserScreenOffset] = static_cast<unsigned char>(lines);
        return *this;
    }
};

// The page is the screen height less 2, so 25 gives 23, and the deadline is the minutes plus one
// more: 30 gives now + 1860 seconds. Colour depends on bit 5 (0x20) of the flags alone.
TEST(DoorLastuser, RecordFields) {
    const long long now = 1700000000;
    reset_door_settings();
    apply_lastuser_record(Record().name("Ann Caller").minutes(30).flags(0x20).screen(25).bytes,
                          now);
    EXPECT_STREQ(door_settings.caller_name, "Ann Caller");
    EXPECT_EQ(door_settings.colour_mode, 1);
    EXPECT_EQ(door_settings.page_lines, 23);
    EXPECT_EQ(door_settings.call_deadline, now + 31 * 60);
    EXPECT_EQ(door_settings.time_warning_armed, 1);

    // Applied without a reset, so the colour mode and name of the first record must be
    // overwritten, not merely left unset.
    apply_lastuser_record(Record().minutes(600).flags(0xFFDF).screen(1).bytes, now);
    EXPECT_EQ(door_settings.colour_mode, 0);  // bit 5 clear, every other bit set
    EXPECT_EQ(door_settings.page_lines, -1);
    EXPECT_EQ(door_settings.call_deadline, now + 10 * 3600 + 60);
    EXPECT_STREQ(door_settings.caller_name, "");

    // The largest values show that both fields are read as unsigned; a signed read would make the
    // minutes -1.
    apply_lastuser_record(Record().minutes(65535).screen(255).bytes, now);
    EXPECT_EQ(door_settings.page_lines, 253);
    EXPECT_EQ(door_settings.call_deadline, now + 65535LL * 60 + 60);
}

TEST(DoorLastuser, ANameWithoutItsEndIsCutTo41Characters) {
    reset_door_settings();
    apply_lastuser_record(Record().name(std::string(109, 'N')).bytes, 0);
    EXPECT_EQ(std::string(door_settings.caller_name), std::string(41, 'N'));
}

// A fixed time makes the deadline an exact number to compare with.
time_t pinned_clock() {
    return 1700000000;
}

// Bytes the file does not have count as zero: no minutes leaves the one extra minute, no flags
// means no colour, and a screen height of 0 gives -2 page lines.
TEST(DoorLastuser, ReadsTheFileInTheLastuserDirectoryAndToleratesAShortOne) {
    char dir[] = "/tmp/kov_door_lastuser_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/lastus07.bbs";
    FILE* f = fopen(path.c_str(), "wb");
    fwrite("Bob", 1, 4, f);  // a record of four bytes: the name only
    fclose(f);
    reset_door_settings();
    // The directory carries its own separator, the form the lastuser_path line leaves it in.
    snprintf(door_settings.lastuser_file_name, kPathCapacity, "%s/", dir);
    door_settings.task_number = 7;
    kovtest::fake_env().now = pinned_clock;
    read_lastuser_record();
    // The fake environment outlives this test, so the clock is put back before the checks.
    kovtest::fake_env().now = nullptr;
    EXPECT_STREQ(door_settings.caller_name, "Bob");
    EXPECT_EQ(door_settings.page_lines, -2);
    EXPECT_EQ(door_settings.colour_mode, 0);
    EXPECT_EQ(door_settings.call_deadline, 1700000000 + 60);
    // The checks above are EXPECTs, which do not leave the test, so this clean-up runs even when
    // one fails. The file goes first, as rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
