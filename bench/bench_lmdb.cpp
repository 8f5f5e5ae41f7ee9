// The workloads on LMDB with its default durability (a synced commit): the
// bulletin keys mapped to 4-byte data-file offsets in the main database, each
// bulk workload one transaction, each posting its own environment and
// transaction as a process that posts once would have them.
#include <lmdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench.h"

namespace bench {

namespace {

// Runs the workloads on an LMDB environment whose main database maps a key's text to a 4-byte
// offset in the data file. open_env opens the environment and begins one transaction, the workload
// works through it, and close_env commits or aborts it before closing. Index changes last only
// once that commit succeeds. The records themselves go through the shared DataWriter and
// DataReader, and lmdb_bench hands the workloads to the benchmark as function pointers.
constexpr size_t kMapSize = (size_t)8 << 30;  // room for the largest run
constexpr char kEnvName[] = "lmdb";
constexpr int kDbMode = 0644;

// MDB_NOTFOUND and MDB_KEYEXIST end the run too, so a missing or a doubled key is a failure.
void check(int rc, const char* what) {
    if (rc != MDB_SUCCESS) fail(what, mdb_strerror(rc));
}

struct Env {
    MDB_env* env = nullptr;
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
};

// txn_flags is 0 for a writing transaction and MDB_RDONLY for a reading one; the environment is
// opened the same way for both.
Env open_env(const Fixture& f, unsigned txn_flags) {
    Env e;
    std::string dir = f.dir + kEnvName;
    make_dir(dir);
    check(mdb_env_create(&e.env), "env");
    // This is the limit the database may grow to, here 8 GiB; LMDB's small default would stop a
    // large import with MDB_MAP_FULL.
    check(mdb_env_set_mapsize(e.env, kMapSize), "mapsize");
    check(mdb_env_open(e.env, dir.c_str(), 0, kDbMode), "env open");
    check(mdb_txn_begin(e.env, nullptr, txn_flags, &e.txn), "begin");
    // A null name selects the main database, so no limit for named databases has to be set.
    check(mdb_dbi_open(e.txn, nullptr, 0, &e.dbi), "dbi");
    return e;
}

void close_env(Env& e, bool commit) {
    if (commit) {
        check(mdb_txn_commit(e.txn), "commit");
    } else {
        mdb_txn_abort(e.txn);
    }
    mdb_env_close(e.env);
}

// val points into text of the same object, so a copied Key would still refer to the original's
// text.
struct Key {
    char text[kKeySize];
    MDB_val val;
};

void make_key(int64_t number, Key* k) {
    bulletin_key(number, k->text);
    // The terminating zero is not stored: number 5 becomes a key of ten bytes.
    k->val.mv_size = strlen(k->text);
    k->val.mv_data = k->text;
}

int32_t offset_of(const MDB_val& v) {
    int32_t offset;
    if (v.mv_size != sizeof offset) fail("lmdb", "odd value");
    // Copied because the mapped bytes need not be aligned for an int32_t, and they stay valid only
    // within the transaction.
    memcpy(&offset, v.mv_data, sizeof offset);
    return offset;
}

int64_t number_of(const MDB_val& k) {
    char text[kKeySize];
    // A stored key has no terminating zero, so it is copied, cut to 23 bytes if longer, and ended
    // by hand; "1600000005" gives 5 again.
    size_t n = k.mv_size < sizeof text - 1 ? k.mv_size : sizeof text - 1;
    memcpy(text, k.mv_data, n);
    text[n] = '\0';
    return atoll(text) - kFirstKey;
}

void put(Env& e, int64_t number, int32_t offset) {
    Key k;
    make_key(number, &k);
    MDB_val v = {sizeof offset, &offset};
    check(mdb_put(e.txn, e.dbi, &k.val, &v, MDB_NOOVERWRITE), "put");
}

void lmdb_import(const Fixture& f) {
    // Only the index is cleared here; the data file is appended to as it stands.
    remove_tree(f.dir + kEnvName);
    Env e = open_env(f, 0);
    DataWriter* data = data_open_append(data_path(f));
    for (int64_t i = 0; i < f.count; i++) {
        // The offset must be read before data_write moves the end of the file past the new record.
        put(e, i, data_end_offset(data));
        data_write(data, i);
    }
    data_close(data);
    close_env(e, true);
}

int64_t walk_one_way(Env& e, DataReader* data, MDB_cursor_op first, MDB_cursor_op step) {
    MDB_cursor* c;
    check(mdb_cursor_open(e.txn, e.dbi, &c), "cursor");
    MDB_val k, v;
    int64_t seen = 0;
    for (int rc = mdb_cursor_get(c, &k, &v, first); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(c, &k, &v, step)) {
        // Adds 1 only when the header reports at least one line, so an empty bulletin makes
        // lmdb_walk's total fall short.
        seen += data_read_header(data, offset_of(v)) > 0;
    }
    mdb_cursor_close(c);
    return seen;
}

void lmdb_walk(const Fixture& f) {
    Env e = open_env(f, MDB_RDONLY);
    DataReader* data = data_open_read(data_path(f));
    int64_t seen = walk_one_way(e, data, MDB_FIRST, MDB_NEXT);
    seen += walk_one_way(e, data, MDB_LAST, MDB_PREV);
    data_close(data);
    close_env(e, false);
    // Each direction must see every bulletin: a count of 1000 needs 2000.
    if (seen != 2 * (int64_t)f.count) fail("walk", "missed bulletins");
}

void lmdb_find(const Fixture& f, const std::vector<int>& numbers) {
    Env e = open_env(f, MDB_RDONLY);
    for (int n : numbers) {
        Key k;
        make_key(n, &k);
        MDB_val v;
        // Only the lookup is done; the offset found is not used and the data file is not opened.
        check(mdb_get(e.txn, e.dbi, &k.val, &v), "find");
    }
    close_env(e, false);
}

void delete_while_walking(const Fixture& f, bool (*doomed)(int64_t number, int count)) {
    Env e = open_env(f, 0);
    MDB_cursor* c;
    check(mdb_cursor_open(e.txn, e.dbi, &c), "cursor");
    MDB_val k, v;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        // After a delete, LMDB's MDB_NEXT yields the entry that followed the deleted one, so none
        // is skipped.
        if (doomed(number_of(k), f.count)) check(mdb_cursor_del(c, 0), "delete");
    }
    // Closed before the commit, because ending a write transaction also releases its cursors.
    mdb_cursor_close(c);
    close_env(e, true);
}

bool in_older_half(int64_t number, int count) {
    // The division rounds down: of 5 bulletins, 0 and 1 go.
    return number < count / 2;
}
bool every_third(int64_t number, int) {
    return number % 3 == 0;
}

void lmdb_delete_half(const Fixture& f) {
    delete_while_walking(f, in_older_half);
}
void lmdb_delete_thirds(const Fixture& f) {
    delete_while_walking(f, every_third);
}

void lmdb_pack(const Fixture& f) {
    std::string work = f.dir + "kov_dat.bak";
    Env e = open_env(f, 0);
    if (rename(data_path(f).c_str(), work.c_str()) != 0) fail("cannot move", work);
    DataReader* from = data_open_read(work);
    DataWriter* to = data_open_append(data_path(f));
    MDB_cursor* c;
    check(mdb_cursor_open(e.txn, e.dbi, &c), "cursor");
    MDB_val k, v;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        int32_t new_offset = data_copy_record(from, offset_of(v), to);
        MDB_val nv = {sizeof new_offset, &new_offset};
        // MDB_CURRENT replaces the value at the cursor, so k must still be the key just read
        // there.
        check(mdb_cursor_put(c, &k, &nv, MDB_CURRENT), "update");
    }
    mdb_cursor_close(c);
    data_close(from);
    // The new records are synced before the commit makes the offsets to them durable, and the old
    // file is unlinked only after it.
    data_sync(to);
    data_close(to);
    close_env(e, true);
    unlink(work.c_str());
}

void lmdb_post(const Fixture& f, int64_t first, int cycles) {
    for (int64_t i = first; i < first + cycles; i++) {
        DataWriter* data = data_open_append(data_path(f));
        int32_t offset = data_append(data, i);
        // The record is synced before its key is committed, so a stop in between leaves a record
        // without a key, not a key without its record.
        data_sync(data);
        data_close(data);
        Env e = open_env(f, 0);
        put(e, i, offset);
        close_env(e, true);
    }
}

int64_t lmdb_key_count(const Fixture& f) {
    Env e = open_env(f, MDB_RDONLY);
    MDB_stat st;
    check(mdb_stat(e.txn, e.dbi, &st), "stat");
    close_env(e, false);
    return (int64_t)st.ms_entries;
}

}  // namespace

// The order must follow StoreBench's fields: several share one function type, so swapped entries
// would still compile.
const StoreBench lmdb_bench = {"LMDB",    lmdb_import,      lmdb_walk,
                               lmdb_find, lmdb_delete_half, lmdb_delete_thirds,
                               lmdb_pack, lmdb_post,        lmdb_key_count};

}  // namespace bench
