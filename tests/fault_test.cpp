// I/O faults at the index file's transfers: for every N, the N-th transfer of
// an import, a posting, a kill, an age deletion and a pack fails, as a disk
// that stops answering would.  Each run ends through its program's fault path,
// the store's exact message with the failed position and exit code 1, never a crash;
// the database afterwards is sound with every bulletin that was whole before
// (and at most the change the run was making), or kovchk -R makes it so.
#include <regex>

#include "check/repair.h"
#include "store/recovery.h"
#include "tests/hostile_support.h"

namespace hostile {
namespace {

constexpr int kOld = 150;
constexpr int kRecent = 150;  // 300 bulletins: a tree of two levels, more leaves than cache slots
constexpr int kImported = 60;
constexpr int kFatalExit = 1;

struct Operation {
    const char* name;
    // Runs the operation with the extra environment; the database is in place.
    Outcome (*run)(const Board& board, std::vector<std::string> env);
    std::vector<std::string> may_be_gone;
    Bulletins may_be_new;
};

Outcome run_program(const Board& board, const char* program, std::vector<std::string> args,
                    std::vector<std::string> env) {
    kovtest::Result r = board.run(program, std::move(args), std::move(env));
    return {r.exit_code, r.out};
}

FixtureBulletin news_bulletin(int n) {
    FixtureBulletin b;
    b.key = kovtest::key_of(kNow + n);
    b.title = "News " + std::to_string(n);
    b.author = "Sysop";
    for (int i = 0; i < n % 3; i++) b.lines.push_back("news line " + std::to_string(i));
    return b;
}

std::string news_file() {
    std::string text;
    for (int n = 1; n <= kImported; n++) {
        FixtureBulletin b = news_bulletin(n);
        text += "\\\\\\" + b.title + "\n";
        for (const std::string& line : b.lines) text += line + "\n";
    }
    return text;
}

Outcome import_news(const Board& board, std::vector<std::string> env) {
    board.dir.write("news.txt", news_file());
    return run_program(board, "kov_addp", {"-Inews.txt"}, std::move(env));
}

Outcome kill_newest(const Board& board, std::vector<std::string> env) {
    return door_session(board, {"-K", "-X+"},
                        {{"[ENTER] for Next", "k"},
                         {"Sure", "y"},
                         {"[ENTER] for Next", "s"},
                         {"Press a key", "\r"}},
                        std::move(env));
}

Outcome delete_old(const Board& board, std::vector<std::string> env) {
    return run_program(board, "kovdelp", {"-K30"}, std::move(env));
}

Outcome pack(const Board& board, std::vector<std::string> env) {
    return run_program(board, "kovdelp", {"-P"}, std::move(env));
}

std::vector<Operation> operations() {
    Bulletins news;
    for (int n = 1; n <= kImported; n++)
        news[news_bulletin(n).key] = kovtest::record_bytes(news_bulletin(n));
    Bulletins posted = {{posted_bulletin().key, kovtest::record_bytes(posted_bulletin())}};
    std::vector<std::string> old_keys;
    for (int i = 0; i < kOld; i++) old_keys.push_back(kovtest::key_of(kOldBase + i));
    return {
        {"import", import_news, {}, news},
        {"post", post_bulletin, {}, posted},
        {"kill", kill_newest, {kovtest::key_of(kRecentBase + kRecent - 1)}, {}},
        {"delete old", delete_old, old_keys, {}},
        {"pack", pack, {}, {}},
    };
}

int transfers_of(const Board& board, const Operation& op) {
    std::string log = board.dir.file("transfers.log");
    Outcome o = op.run(board, {"KOVTEST_TRANSFER_LOG=" + log});
    EXPECT_EQ(o.exit_code, 0) << op.name << ": " << kovtest::visible(o.out);
    return atoi(board.dir.read("transfers.log").c_str());
}

int count_of(const std::string& bytes, const std::string& text) {
    int n = 0;
    for (size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1)) n++;
    return n;
}

// The store's fatal message, once, naming the position of a transfer.
::testing::AssertionResult ends_through_the_fatal_path(const Outcome& o) {
    if (o.exit_code != kFatalExit) {
        return ::testing::AssertionFailure()
               << "exit code " << o.exit_code << ": "
               << kovtest::visible(o.out.substr(o.out.size() > 400 ? o.out.size() - 400 : 0));
    }
    static const std::regex message(
        "\n  ERROR WHILE (READING|WRITING) FILE - Record Number (-?[0-9]+)\r?\n");
    std::smatch m;
    if (!std::regex_search(o.out, m, message)) {
        return ::testing::AssertionFailure() << "no fatal message: " << kovtest::visible(o.out);
    }
    long long position = atoll(m[2].str().c_str());
    if (position != 0 && !is_node_position(position)) {
        return ::testing::AssertionFailure() << "position " << position << " is no node's";
    }
    std::string rest = m.suffix();
    if (rest.find("Record Number") != std::string::npos) {
        return ::testing::AssertionFailure() << "two fatal messages";
    }
    return ::testing::AssertionSuccess();
}

// Sound as it stands, or after kovchk -R; either way every bulletin is there.
void expect_sound_or_repaired(Board& board, const Operation& op, const Bulletins& before, int n,
                              int* repaired) {
    std::string why;
    if (!board.sound(&why)) {
        RepairReport report;
        ASSERT_EQ(board.repair(&report), 1) << op.name << " N=" << n << ": " << report.error;
        ++*repaired;
        ASSERT_TRUE(board.sound(&why)) << op.name << " N=" << n << " after repair: " << why;
    }
    EXPECT_TRUE(holds_every_bulletin(before, board.bulletins(), op.may_be_gone, op.may_be_new))
        << op.name << " N=" << n;
}

void fail_every_transfer_of(const char* name) {
    for (const Operation& op : operations()) {
        if (std::string(op.name) != name) continue;
        Board board;
        Bulletins before = board.fill(kOld, kRecent);
        board.save("template.");
        int total = transfers_of(board, op);
        ASSERT_GT(total, 0) << op.name;
        int repaired = 0;
        for (int n = 1; n <= total; n++) {
            board.restore("template.");
            Outcome o = op.run(board, {"KOVTEST_FAIL_TRANSFER=" + std::to_string(n)});
            EXPECT_TRUE(ends_through_the_fatal_path(o)) << op.name << " N=" << n;
            expect_sound_or_repaired(board, op, before, n, &repaired);
            if (::testing::Test::HasFatalFailure()) return;
        }
        printf("[ info ] %s: %d transfers, %d runs needed the repair\n", op.name, total, repaired);
    }
}

// One test per operation, so that they run side by side.
TEST(FaultInjection, EveryFailedTransferOfAnImport) {
    fail_every_transfer_of("import");
}

TEST(FaultInjection, EveryFailedTransferOfAPosting) {
    fail_every_transfer_of("post");
}

TEST(FaultInjection, EveryFailedTransferOfAKill) {
    fail_every_transfer_of("kill");
}

// A kill cut short by a failed transfer is not written out: the faulted index writes nothing
// more, and its journal stays for the rollback at the next hold of the lock.  With the first
// write of the run failing as well, wherever it falls, the door still ends once, through its
// fault path, with one fatal line and the sysop told once.
TEST(FaultInjection, AKillWhoseWriteOutFailsTooEndsOnceAndTellsTheSysopOnce) {
    const Operation kill = operations()[2];
    ASSERT_STREQ(kill.name, "kill");
    Board board;
    Bulletins before = board.fill(kOld, kRecent);
    board.save("template.");
    int total = transfers_of(board, kill);
    int repaired = 0;
    for (int n = 1; n <= total; n++) {
        board.restore("template.");
        Outcome o =
            kill.run(board, {"KOVTEST_FAIL_WRITE=1", "KOVTEST_FAIL_TRANSFER=" + std::to_string(n)});
        EXPECT_EQ(o.exit_code, kFatalExit) << "N=" << n << " " << kovtest::visible(o.out);
        EXPECT_TRUE(ends_through_the_fatal_path(o)) << "N=" << n;
        EXPECT_EQ(count_of(o.out, "Run KOVCHK -R to repair the database."), 1) << "N=" << n;
        expect_sound_or_repaired(board, kill, before, n, &repaired);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// A node that fails its checks, met by each operation in the middle of its work (the newest
// leaf: where an import or a posting puts its keys, where the door's newest-first reading and
// its kill begin, what the age deletion and the pack reach after changing the older leaves).
// Each program ends through its own fault path with the store's line for that node, once, and
// exit code 1; the rollback at the next hold then leaves the index byte for byte as it was
// and the data file as it was.
int32_t newest_leaf(const std::string& idx) {
    const uint8_t* root = reinterpret_cast<const uint8_t*>(idx.data());
    int used = get_le16(root + kNodeUsedOffset);
    int32_t child = get_le32(root + kNodeLeftChildOffset);
    for (int at = 0; at < used;) {
        const uint8_t* entry = root + kNodeEntriesOffset + at;
        child = get_le32(entry + kEntryChildOffset);
        at += kEntryOverhead + (int)strlen(reinterpret_cast<const char*>(entry + kEntryKeyOffset));
    }
    return child;
}

TEST(FaultInjection, ADamagedNodeEndsEachOperationThroughItsProgramAndIsRolledBackAtTheNextHold) {
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        Board board;
        board.fill(kOld, kRecent);
        std::string idx = board.dir.read("KOV.idx");
        int32_t leaf = newest_leaf(idx);
        ASSERT_TRUE(is_node_position(leaf));
        put_le16(reinterpret_cast<uint8_t*>(&idx[0]) + leaf + kNodeUsedOffset, kEntryAreaSize + 1);
        board.dir.write("KOV.idx", idx);
        const std::string data = board.dir.read("KOV.dat");
        Outcome o = op.run(board, {});
        EXPECT_EQ(o.exit_code, kFatalExit) << kovtest::visible(o.out);
        const std::string line =
            "\n  ERROR WHILE READING FILE - Record Number " + std::to_string(leaf) + "\n";
        EXPECT_NE(o.out.find(line), std::string::npos) << kovtest::visible(o.out);
        EXPECT_EQ(count_of(o.out, "Record Number"), 1) << kovtest::visible(o.out);
        // The pack had moved the data file aside before it met the damage: the rollback puts
        // it back.  (The age deletion's changes of the older leaves still wait in the buffer
        // when it meets the damage, and reach neither the file nor the journal.)
        if (std::string(op.name) == "pack") {
            EXPECT_TRUE(board.dir.exists("KOV.pak"));
        }
        RecoverReport report;
        ASSERT_TRUE(db_recover(board.index().c_str(), board.data().c_str(), &report).ok())
            << report.what;
        EXPECT_EQ(board.dir.read("KOV.idx"), idx);
        EXPECT_EQ(board.dir.read("KOV.dat"), data);
        EXPECT_FALSE(board.dir.exists("kov_dat.bak"));
    }
}

TEST(FaultInjection, EveryFailedTransferOfAnAgeDeletion) {
    fail_every_transfer_of("delete old");
}

TEST(FaultInjection, EveryFailedTransferOfAPack) {
    fail_every_transfer_of("pack");
}

// A crash (SIGKILL) before each transfer, or with `at_calls` before each call that changes a
// file (the pack's record, its moves, copies, syncs and removals beside the index's transfers),
// and then the next writer runs first, not the repair: an age deletion that deletes nothing.
// It must find the database as before the cut-short change or, for a crash after that change
// was committed, as after it: never a mixture.
void crash_at_every_transfer_then_next_writer(const char* name, bool at_calls = false) {
    for (const Operation& op : operations()) {
        if (std::string(op.name) != name) continue;
        Board board;
        Bulletins before = board.fill(kOld, kRecent);
        board.save("template.");
        int total = transfers_of(board, op);
        ASSERT_GT(total, 0) << op.name;
        const Bulletins after = board.bulletins();
        bool ran_whole = false;
        for (int n = 1; at_calls ? !ran_whole && n < 1000 : n <= total; n++) {
            board.restore("template.");
            Outcome cut = op.run(
                board, {(at_calls ? "KOVTEST_CRASH_AT_CALL=" : "KOVTEST_CRASH_AT_TRANSFER=") +
                        std::to_string(n)});
            ran_whole = cut.exit_code == 0;
            kovtest::Result next = board.run("kovdelp", {"-K30000"});
            ASSERT_EQ(next.exit_code, 0)
                << op.name << " N=" << n << ": " << kovtest::visible(next.out);
            std::string why;
            ASSERT_TRUE(board.sound(&why)) << op.name << " N=" << n << ": " << why;
            Bulletins now = board.bulletins();
            EXPECT_TRUE(now == before || now == after)
                << op.name << " N=" << n << ": " << now.size() << " bulletins, neither the "
                << before.size() << " before nor the " << after.size() << " after";
            for (const char* left : {"kov_dat.bak", "KOV.idx.pack", "KOV.pak"})
                EXPECT_FALSE(board.dir.exists(left)) << op.name << " N=" << n << ": " << left;
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_TRUE(!at_calls || ran_whole) << op.name;
    }
}

TEST(CrashThenNextWriter, AnImportPostingKillDeletionOrPackIsWholeOrNotAtAll) {
    for (const char* name : {"import", "post", "kill", "delete old", "pack"}) {
        SCOPED_TRACE(name);
        crash_at_every_transfer_then_next_writer(name);
        if (::testing::Test::HasFatalFailure()) return;
    }
    SCOPED_TRACE("pack, killed at every changing call");
    crash_at_every_transfer_then_next_writer("pack", true);
}

// The recovery that the next writer runs at the lock is itself killed before each of its
// changing calls (a rollback's writes, the truncation, the syncs, putting the old data file
// back, the removals), and then a third writer runs: the database is still as before the
// cut-short change or as after it.
void crash_every_recovery_call(const char* name) {
    for (const Operation& op : operations()) {
        if (std::string(op.name) != name) continue;
        Board board;
        Bulletins before = board.fill(kOld, kRecent);
        board.save("template.");
        int total = transfers_of(board, op);
        const Bulletins after = board.bulletins();
        for (int n : {2, total / 3, (2 * total) / 3, total - 1}) {
            bool finished = false;
            for (int call = 1; !finished && call < 500; call++) {
                std::string how = std::string(op.name) + " cut at transfer " + std::to_string(n) +
                                  ", recovery killed at call " + std::to_string(call);
                board.restore("template.");
                op.run(board, {"KOVTEST_CRASH_AT_TRANSFER=" + std::to_string(n)});
                kovtest::Result second = board.run(
                    "kovdelp", {"-K30000"}, {"KOVTEST_CRASH_AT_CALL=" + std::to_string(call)});
                finished = second.exit_code == 0;
                kovtest::Result third = board.run("kovdelp", {"-K30000"});
                ASSERT_EQ(third.exit_code, 0) << how << ": " << kovtest::visible(third.out);
                std::string why;
                ASSERT_TRUE(board.sound(&why)) << how << ": " << why;
                Bulletins now = board.bulletins();
                ASSERT_TRUE(now == before || now == after) << how << ": " << now.size();
            }
            EXPECT_TRUE(finished) << op.name << " cut at transfer " << n;
        }
    }
}

TEST(CrashThenNextWriter, ARecoveryKilledAtEveryCallIsFinishedByTheWriterAfterIt) {
    for (const char* name : {"import", "kill", "pack"}) {
        SCOPED_TRACE(name);
        crash_every_recovery_call(name);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// --- kovchk -R itself, cut short ---

// The repair of an index with two leaves lost fails or is killed before each of its transfers in
// turn (the new index's build among them); the next kovchk -R then finishes it, whatever the
// first left of its work files.
TEST(FaultInjection, EveryFailedOrKilledTransferOfARepairIsFinishedByTheNext) {
    Board board;
    Bulletins before = board.fill(kOld, kRecent);
    std::string idx = board.dir.read("KOV.idx");
    lose_two_leaves(&idx);
    board.dir.write("KOV.idx", idx);
    board.save("template.");
    std::string log = board.dir.file("transfers.log");
    kovtest::Result alone = board.run("kovchk", {"-R"}, {"KOVTEST_TRANSFER_LOG=" + log});
    ASSERT_EQ(alone.exit_code, 0) << alone.out;
    int total = atoi(board.dir.read("transfers.log").c_str());
    ASSERT_GT(total, 10);
    for (const char* how : {"KOVTEST_FAIL_TRANSFER=", "KOVTEST_CRASH_AT_TRANSFER="}) {
        for (int n = 1; n <= total; n++) {
            SCOPED_TRACE(how + std::to_string(n));
            board.restore("template.");
            for (const char* f : {"KOV.idx.new", "KOV.idx.new.jnl", "KOV.unindexed.new",
                                  "KOV.unindexed.txt", "KOV.unindexed.1.txt"})
                unlink(board.dir.file(f).c_str());
            board.run("kovchk", {"-R"}, {how + std::to_string(n)});
            kovtest::Result next = board.run("kovchk", {"-R"});
            ASSERT_EQ(next.exit_code, 0) << next.out;
            ASSERT_TRUE(board.sound());
            for (const char* f :
                 {"KOV.idx.new", "KOV.idx.new.jnl", "KOV.unindexed.new", "KOV.unindexed.1.txt"})
                EXPECT_FALSE(board.dir.exists(f)) << f;
            ASSERT_TRUE(kept_or_saved(board, before));
        }
    }
}

}  // namespace
}  // namespace hostile
