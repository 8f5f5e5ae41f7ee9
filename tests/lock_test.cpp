// The database lock against other processes (forked holders): writers wait and poll, shared
// holds share, the system frees the lock of a process that dies, closing another descriptor
// of the file keeps it, and every exclusive hold raises the change counter.  Also the store's
// side of sharing: an index kept open sees another writer's changes after index_reload, and a
// change committed in the middle of a reading is on the disk at once.
#include "store/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "store/index.h"
#include "store/store_io.h"
#include "tests/support/dbfixture.h"
#include "tests/support/harness.h"
#include "tests/support/test_env.h"

namespace {

using kovtest::TestDir;

// A forked process that takes the lock and holds it until told to let go (or to die).
struct Holder {
    pid_t pid = -1;
    int to_child[2] = {-1, -1};
    int from_child[2] = {-1, -1};

    // mode: kLockShared or kLockExclusive.  Returns once the child holds the lock.
    bool start(const std::string& lock_path, int mode, bool probe_and_close_another_fd = false) {
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
        pid = fork();
        if (pid == 0) {
            DbLock lock;
            char c = 'x';
            if (db_lock_open(&lock, lock_path.c_str(), 1).ok() &&
                db_lock_acquire(&lock, mode, nullptr).ok()) {
                // The existence probes of the programs open and close the files; a lock
                // that belongs to the open file survives that.
                if (probe_and_close_another_fd) {
                    FILE* probe = fopen(lock_path.c_str(), "rb");
                    if (probe) fclose(probe);
                }
                c = 'h';
            }
            if (write(from_child[1], &c, 1) != 1) _exit(2);
            if (read(to_child[0], &c, 1) != 1) _exit(3);
            db_lock_close(&lock);
            c = 'r';
            if (write(from_child[1], &c, 1) != 1) _exit(2);
            _exit(0);
        }
        char c = 0;
        return pid > 0 && read(from_child[0], &c, 1) == 1 && c == 'h';
    }
    void let_go() {
        char c = 'g';
        if (write(to_child[1], &c, 1) != 1) ADD_FAILURE() << "holder gone";
    }
    int finish() {
        int status = 0;
        waitpid(pid, &status, 0);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
        pid = -1;
        return status;
    }
    ~Holder() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            finish();
        }
    }
};

// The poll of the waiting side: counts its calls and, at the n-th, tells the holder to go.
Holder* poll_holder = nullptr;
int poll_calls = 0;
int poll_release_at = 0;
void counting_poll() {
    poll_calls++;
    if (poll_calls == poll_release_at && poll_holder) poll_holder->let_go();
}
void start_counting(Holder* holder, int release_at) {
    poll_holder = holder;
    poll_calls = 0;
    poll_release_at = release_at;
}

void failing_poll() {
    ADD_FAILURE() << "waited although nothing conflicts";
}

TEST(LockFile, NameIsTheIndexNameWithLckForIdx) {
    struct Case {
        const char* index;
        const char* lock;
    };
    const Case cases[] = {{"/bbs/KOV.idx", "/bbs/KOV.lck"},
                          {"/bbs/NEWS.IDX", "/bbs/NEWS.lck"},
                          {"KOV.idx", "KOV.lck"},
                          {"/bbs/odd", "/bbs/odd.lck"}};
    for (const Case& c : cases) {
        char out[64];
        ASSERT_TRUE(db_lock_path(c.index, out, sizeof out));
        EXPECT_STREQ(out, c.lock);
    }
    char small[8];
    EXPECT_FALSE(db_lock_path("/bbs/KOV.idx", small, sizeof small));
}

TEST(LockFile, AWriterWaitsPollingUntilTheHolderLetsGoAndRaisesTheCounter) {
    TestDir dir;
    std::string path = dir.file("KOV.lck");
    Holder holder;
    ASSERT_TRUE(holder.start(path, kLockExclusive));
    DbLock lock;
    ASSERT_TRUE(db_lock_open(&lock, path.c_str(), 1).ok());
    start_counting(&holder, 3);
    ASSERT_TRUE(db_lock_acquire(&lock, kLockExclusive, counting_poll).ok());
    EXPECT_GE(poll_calls, 3);
    EXPECT_EQ(lock.count, 2u);  // one raise by the holder, one by us
    db_lock_close(&lock);
    EXPECT_EQ(holder.finish(), 0);
    std::string bytes = dir.read("KOV.lck");
    ASSERT_EQ(bytes.size(), (size_t)kLockCountSize);
    EXPECT_EQ(bytes, std::string("\x02\0\0\0\0\0\0\0", 8));
}

TEST(LockFile, SharedHoldsShareAndAWriterWaitsForThemAll) {
    TestDir dir;
    std::string path = dir.file("KOV.lck");
    Holder reader;
    ASSERT_TRUE(reader.start(path, kLockShared));
    DbLock lock;
    ASSERT_TRUE(db_lock_open(&lock, path.c_str(), 0).ok());
    ASSERT_TRUE(db_lock_acquire(&lock, kLockShared, failing_poll).ok());
    EXPECT_EQ(lock.count, 0u);  // readers raise nothing
    db_lock_release(&lock);
    start_counting(&reader, 2);
    ASSERT_TRUE(db_lock_acquire(&lock, kLockExclusive, counting_poll).ok());
    EXPECT_GE(poll_calls, 2);
    EXPECT_EQ(lock.count, 1u);
    db_lock_close(&lock);
    EXPECT_EQ(reader.finish(), 0);
}

TEST(LockFile, ClosingAnotherDescriptorOfTheFileKeepsTheLock) {
    TestDir dir;
    std::string path = dir.file("KOV.lck");
    Holder holder;
    ASSERT_TRUE(holder.start(path, kLockExclusive, true));
    DbLock lock;
    ASSERT_TRUE(db_lock_open(&lock, path.c_str(), 1).ok());
    start_counting(&holder, 2);
    ASSERT_TRUE(db_lock_acquire(&lock, kLockExclusive, counting_poll).ok());
    EXPECT_GE(poll_calls, 2);
    db_lock_close(&lock);
    holder.finish();
}

TEST(LockFile, TheLockOfAProcessThatDiesIsFreed) {
    TestDir dir;
    std::string path = dir.file("KOV.lck");
    Holder holder;
    ASSERT_TRUE(holder.start(path, kLockExclusive));
    kill(holder.pid, SIGKILL);
    holder.finish();
    DbLock lock;
    ASSERT_TRUE(db_lock_open(&lock, path.c_str(), 1).ok());
    ASSERT_TRUE(db_lock_acquire(&lock, kLockExclusive, nullptr).ok());
    EXPECT_EQ(lock.count, 2u);
    db_lock_close(&lock);
}

// A lock file this process may only read: a writer's open fails with the system's errno and
// names its step, a reader opens it read-only, and an exclusive hold of that is refused (the
// counter cannot be raised) while a shared one is had.  Root may write any file, so the
// refusal to open it for writing comes from the fake world.
int refuse_writable_open(const char* path, int flags, mode_t mode) {
    if ((flags & O_ACCMODE) != O_RDONLY) return (errno = EACCES), -1;
    return kRealEnv.open(path, flags, mode);
}

TEST(LockFile, AReaderWithAReadOnlyLockFileReadsButCannotWrite) {
    TestDir dir;
    std::string path = dir.file("KOV.lck");
    dir.write("KOV.lck", std::string("\x05\0\0\0\0\0\0\0", 8));
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    struct RealWorldAfter {
        ~RealWorldAfter() { kovtest::use_real_env(); }
    } real_after;
    kovtest::fake_env().open = refuse_writable_open;
    DbLock lock;
    StoreStatus writer = db_lock_open(&lock, path.c_str(), 1);
    EXPECT_EQ(writer.code, StoreCode::kFailed);
    EXPECT_EQ(writer.error, EACCES);
    EXPECT_STREQ(lock.failed_step, "opening");
    EXPECT_EQ(lock.fd, -1);
    EXPECT_EQ(db_lock_acquire(&lock, kLockShared, nullptr).code, StoreCode::kRefused);
    ASSERT_TRUE(db_lock_open(&lock, path.c_str(), 0).ok());
    kovtest::use_real_env();
    EXPECT_EQ(db_lock_acquire(&lock, kLockExclusive, nullptr).code, StoreCode::kRefused);
    ASSERT_TRUE(db_lock_acquire(&lock, kLockShared, nullptr).ok());
    EXPECT_EQ(lock.count, 5u);
    EXPECT_EQ(db_lock_acquire(&lock, kLockShared, nullptr).code, StoreCode::kRefused);
    db_lock_close(&lock);
}

// --- The store's side ---

std::vector<std::string> walk(IndexFile* ix) {
    std::vector<std::string> keys;
    IndexEntry e;
    index_first(ix);
    while (index_next(&e, ix) == 1) keys.push_back(e.key);
    return keys;
}

std::string key_n(int n) {
    return std::to_string(1700000000 + n);
}

void insert_keys(const std::string& path, int from, int to) {
    IndexFile ix;
    index_open(path.c_str(), &ix, 0);
    for (int n = from; n < to; n++) {
        IndexEntry e;
        index_entry_set(&e, key_n(n).c_str(), n);
        ASSERT_EQ(index_insert(&e, &ix), 1);
    }
    index_close(&ix);
}

// The reader's descriptor has the old root and old leaves cached; another writer splits
// them all.  Without the reload the walk would go on through stale nodes.
TEST(IndexSharing, ReloadForgetsStaleNodesAndReadsAnotherWritersTree) {
    TestDir dir;
    std::string path = dir.file("KOV.idx");
    kovtest::write_index(path, {});
    insert_keys(path, 0, 100);
    IndexFile reader;
    index_open(path.c_str(), &reader, 0);
    ASSERT_EQ(walk(&reader).size(), 100u);
    insert_keys(path, 100, 600);  // three levels now
    std::string written = dir.read("KOV.idx");
    ASSERT_TRUE(index_reload(&reader).ok());
    std::vector<std::string> keys = walk(&reader);
    ASSERT_EQ(keys.size(), 600u);
    for (int n = 0; n < 600; n++) ASSERT_EQ(keys[(size_t)n], key_n(n));
    index_close(&reader);
    EXPECT_EQ(dir.read("KOV.idx"), written);  // the reader's close wrote nothing
}

TEST(IndexSharing, CommitPutsAChangeOnTheDiskAndAReloadRefusesToDropOne) {
    TestDir dir;
    std::string path = dir.file("KOV.idx");
    kovtest::write_index(path, {{key_n(1), 1}, {key_n(2), 2}, {key_n(3), 3}});
    IndexFile ix;
    index_open(path.c_str(), &ix, 0);
    IndexEntry e;
    index_entry_set(&e, key_n(2).c_str(), 0);
    ASSERT_EQ(index_delete(&e, &ix), 1);
    EXPECT_EQ(index_reload(&ix).code, StoreCode::kRefused);  // the change is not on the disk yet
    ASSERT_EQ(index_commit(&ix), 1);
    kovtest::IndexEntries want = {{key_n(1), 1}, {key_n(3), 3}};
    EXPECT_EQ(kovtest::read_index(path), want);
    StoreStats before = store_stats;
    EXPECT_EQ(index_commit(&ix), 1);
    EXPECT_TRUE(index_reload(&ix).ok());
    index_close(&ix);
    EXPECT_EQ(store_stats.node_writes, before.node_writes);
    EXPECT_EQ(kovtest::read_index(path), want);
}

}  // namespace
