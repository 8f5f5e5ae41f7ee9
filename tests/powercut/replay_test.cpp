// The disk model of the crash images, on small hand-made logs: what a sync
// makes durable, what an unsynced name change leaves, that a file keeps its
// identity across a rename that did or did not reach the disk, and tears.
#include "tests/powercut/replay.h"

#include <gtest/gtest.h>

namespace powercut {
namespace {

Call open_call(int fd, const std::string& name, bool created) {
    Call c{};
    c.kind = Kind::Open;
    c.fd = fd;
    c.name = name;
    c.created = created;
    return c;
}

Call write_call(int fd, long long at, const std::string& bytes) {
    Call c{};
    c.kind = Kind::Write;
    c.fd = fd;
    c.at = at;
    c.bytes = bytes;
    return c;
}

Call fd_call(Kind kind, int fd) {
    Call c{};
    c.kind = kind;
    c.fd = fd;
    return c;
}

Call rename_call(const std::string& from, const std::string& to) {
    Call c{};
    c.kind = Kind::Rename;
    c.name = from;
    c.to = to;
    return c;
}

// The index must be built here, because crash_image finds its cut through changes and a hand-made
// log has none.
Log log_of(std::vector<Call> calls) {
    Log log;
    log.calls = std::move(calls);
    index_changes(&log);
    return log;
}

// Cuts after the last call. A keep of 0 or 1 makes each keep coin certain, so the fixed seed
// matters just for the landing order and the tear.
Files image(const Files& before, const Log& log, double keep, bool tear = false) {
    CutChoice c;
    c.cut = log.changes.size();
    c.keep = keep;
    c.tear = tear;
    c.seed = 7;
    return crash_image(before, log, c, false);
}

TEST(CrashImage, ASyncMakesEarlierWritesDurableAndLaterOnesMayGo) {
    Log log = log_of({open_call(3, "a", false), write_call(3, 0, "new"), fd_call(Kind::Sync, 3),
                      write_call(3, 3, "later"), fd_call(Kind::Close, 3)});
    Files before = {{"a", "old"}};
    EXPECT_EQ(image(before, log, 0), (Files{{"a", "new"}}));
    // The synced "new" is the base, and the kept write of "later" at 3 extends it to eight bytes.
    EXPECT_EQ(image(before, log, 1), (Files{{"a", "newlater"}}));
    // Cut 0 falls before the open, the first change, so no call has run.
    EXPECT_EQ(crash_image(before, log, {0, 0, 0, false, false}, false), before) << "cut first";
}

TEST(CrashImage, ANewNameNeedsItsDirectorySynced) {
    std::vector<Call> calls = {open_call(3, "new", true), write_call(3, 0, "bytes"),
                               fd_call(Kind::Sync, 3)};
    // The bytes were synced, so it is the pending name alone that loses the file.
    EXPECT_EQ(image({}, log_of(calls), 0), Files{});
    calls.push_back(fd_call(Kind::Dir, 4));
    calls.push_back(fd_call(Kind::DirSync, 4));
    EXPECT_EQ(image({}, log_of(calls), 0), (Files{{"new", "bytes"}}));
}

TEST(CrashImage, ARenameOverAFileKeepsEachFileItsOwnBytes) {
    // The replacement written and synced, renamed over the old one, directory not synced.
    Log log =
        log_of({open_call(3, "tmp", true), write_call(3, 0, "replacement"), fd_call(Kind::Sync, 3),
                fd_call(Kind::Close, 3), rename_call("tmp", "index")});
    Files before = {{"index", "original"}};
    // Both the creation of "tmp" and the rename are lost, so "index" still leads to its old inode
    // and the synced replacement has no name.
    EXPECT_EQ(image(before, log, 0), before);
    EXPECT_EQ(image(before, log, 1), (Files{{"index", "replacement"}}));
    // With everything set the keep of 0 is ignored and the live names and bytes come back.
    EXPECT_EQ(crash_image(before, log, {log.changes.size(), 0, 0, false, false}, true),
              (Files{{"index", "replacement"}}));
}

// A write of 1024 bytes at 0 has one inner boundary, 512, so the first try tears it. The seed
// picks the side, and the test takes either; the dots show which half never landed.
TEST(CrashImage, ATornWriteKeepsOneSideOfASectorBoundary) {
    std::string bytes(1024, 'x');
    Log log = log_of({open_call(3, "a", false), write_call(3, 0, bytes)});
    Files got = image({{"a", std::string(1024, '.')}}, log, 1, true);
    std::string a = got["a"];
    bool head = a == std::string(512, 'x') + std::string(512, '.');
    bool tail = a == std::string(512, '.') + std::string(512, 'x');
    EXPECT_TRUE(head || tail) << a;
}

}  // namespace
}  // namespace powercut
