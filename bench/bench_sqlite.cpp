// The workloads on SQLite with its default settings (rollback journal,
// synchronous FULL): a WITHOUT ROWID table keyed by the bulletin keys holding
// the data-file offset, each bulk workload one transaction, each posting its
// own connection and transaction.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench.h"

namespace bench {

namespace {

// Runs each workload on SQLite as a plain function of a fixture, and the table at the end hands
// these functions to the benchmark driver. Every function opens its own connection and closes it
// again, so nothing passes between them but the files in the fixture's directory. The database
// maps a key to an offset in the separate data file, so the functions that change both must keep
// them in step. sqlite_import creates the table and has to run before the others, which expect to
// find it.
constexpr char kDbName[] = "kov.sqlite";

struct Sql {
    sqlite3* db = nullptr;
};

// Results of open, exec, prepare and step all come here, so the row and done codes of a step count
// as success beside SQLITE_OK. Without a connection only SQLite's general text for the code can be
// had.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        fail(what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    }
}

sqlite3* open_db(const Fixture& f) {
    sqlite3* db = nullptr;
    // The name is joined straight to f.dir, which must therefore end in a slash.
    std::string path = f.dir + kDbName;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
          db, "open");
    return db;
}

void exec(sqlite3* db, const char* sql) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

// The caller owns the statement and must finalize it before sqlite3_close, which refuses to close
// a connection that still has statements.
sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, sql);
    return st;
}

void bind_key(sqlite3_stmt* st, int column, int64_t number) {
    char key[kKeySize];
    bulletin_key(number, key);
    // key dies when this function returns, so SQLITE_TRANSIENT is needed to make SQLite take its
    // own copy at once.
    sqlite3_bind_text(st, column, key, -1, SQLITE_TRANSIENT);
}

void step_done(sqlite3* db, sqlite3_stmt* st, const char* what) {
    check(sqlite3_step(st), db, what);
    // A statement that has been stepped rejects new bindings until it is reset, so the next turn
    // of a caller's loop depends on this.
    sqlite3_reset(st);
}

// Undoes bulletin_key: the decimal key less kFirstKey gives the number counted from 0. Result
// columns count from 0, while the parameters of bind_key count from 1.
int64_t number_at(sqlite3_stmt* st, int column) {
    return atoll((const char*)sqlite3_column_text(st, column)) - kFirstKey;
}

void sqlite_import(const Fixture& f) {
    // CREATE TABLE would fail on a database left by an earlier import. A missing file is no error
    // here.
    unlink((f.dir + kDbName).c_str());
    sqlite3* db = open_db(f);
    exec(db, "CREATE TABLE bulletins(key TEXT PRIMARY KEY, offset INTEGER) WITHOUT ROWID");
    exec(db, "BEGIN");
    sqlite3_stmt* insert = prepare(db, "INSERT INTO bulletins VALUES(?, ?)");
    DataWriter* data = data_open_append(data_path(f));
    for (int64_t i = 0; i < f.count; i++) {
        bind_key(insert, 1, i);
        // The offset is taken before data_write, while the end of the file is still the place
        // where this record will start.
        sqlite3_bind_int(insert, 2, data_end_offset(data));
        step_done(db, insert, "insert");
        data_write(data, i);
    }
    data_close(data);
    sqlite3_finalize(insert);
    exec(db, "COMMIT");
    sqlite3_close(db);
}

// Counts the rows whose record header could be read. A failing step ends the loop just as the last
// row does, and the caller notices it by the short count.
int64_t walk_one_way(sqlite3* db, DataReader* data, const char* sql) {
    sqlite3_stmt* st = prepare(db, sql);
    int64_t seen = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        seen += data_read_header(data, sqlite3_column_int(st, 1)) > 0;
    }
    sqlite3_finalize(st);
    return seen;
}

void sqlite_walk(const Fixture& f) {
    sqlite3* db = open_db(f);
    DataReader* data = data_open_read(data_path(f));
    exec(db, "BEGIN");
    int64_t seen = walk_one_way(db, data, "SELECT key, offset FROM bulletins ORDER BY key");
    seen += walk_one_way(db, data, "SELECT key, offset FROM bulletins ORDER BY key DESC");
    exec(db, "COMMIT");
    data_close(data);
    sqlite3_close(db);
    // Each bulletin is met once in each direction, so 10 bulletins must give 20. The cast keeps
    // the doubling out of int.
    if (seen != 2 * (int64_t)f.count) fail("walk", "missed bulletins");
}

void sqlite_find(const Fixture& f, const std::vector<int>& numbers) {
    sqlite3* db = open_db(f);
    exec(db, "BEGIN");
    sqlite3_stmt* st = prepare(db, "SELECT offset FROM bulletins WHERE key = ?");
    for (int n : numbers) {
        bind_key(st, 1, n);
        if (sqlite3_step(st) != SQLITE_ROW) fail("find", std::to_string(n));
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec(db, "COMMIT");
    sqlite3_close(db);
}

// Every key visited in order, the doomed ones deleted on the way, as kovdelp does.
void delete_while_walking(const Fixture& f, bool (*doomed)(int64_t number, int count)) {
    sqlite3* db = open_db(f);
    exec(db, "BEGIN");
    sqlite3_stmt* walk = prepare(db, "SELECT key FROM bulletins ORDER BY key");
    // Both statements share one connection, because a walk on another would hold a shared lock and
    // keep the deletions from being committed.
    sqlite3_stmt* del = prepare(db, "DELETE FROM bulletins WHERE key = ?");
    while (sqlite3_step(walk) == SQLITE_ROW) {
        int64_t number = number_at(walk, 0);
        if (!doomed(number, f.count)) continue;
        bind_key(del, 1, number);
        step_done(db, del, "delete");
    }
    sqlite3_finalize(walk);
    sqlite3_finalize(del);
    exec(db, "COMMIT");
    sqlite3_close(db);
}

// An odd count rounds down: of 5 bulletins, 0 and 1 go and 3 stay.
bool in_older_half(int64_t number, int count) {
    return number < count / 2;
}
// Number 0 goes too, so 10 bulletins lose 0, 3, 6 and 9, which is (10 + 2) / 3 of them.
bool every_third(int64_t number, int) {
    return number % 3 == 0;
}

void sqlite_delete_half(const Fixture& f) {
    delete_while_walking(f, in_older_half);
}
void sqlite_delete_thirds(const Fixture& f) {
    delete_while_walking(f, every_third);
}

void sqlite_pack(const Fixture& f) {
    std::string work = f.dir + "kov_dat.bak";
    sqlite3* db = open_db(f);
    exec(db, "BEGIN");
    // The old file has to be out of the way before the writer opens the same name, or the copies
    // would be appended to the old records.
    if (rename(data_path(f).c_str(), work.c_str()) != 0) fail("cannot move", work);
    DataReader* from = data_open_read(work);
    DataWriter* to = data_open_append(data_path(f));
    sqlite3_stmt* walk = prepare(db, "SELECT key, offset FROM bulletins ORDER BY key");
    sqlite3_stmt* update = prepare(db, "UPDATE bulletins SET offset = ? WHERE key = ?");
    while (sqlite3_step(walk) == SQLITE_ROW) {
        // Records are copied in key order, and only the offset column changes, so the updates
        // cannot move a row within the walk.
        int32_t new_offset = data_copy_record(from, sqlite3_column_int(walk, 1), to);
        sqlite3_bind_int(update, 1, new_offset);
        bind_key(update, 2, number_at(walk, 0));
        step_done(db, update, "update");
    }
    sqlite3_finalize(walk);
    sqlite3_finalize(update);
    data_close(from);
    // The new records must be on disk before the commit makes the offsets to them permanent.
    data_sync(to);
    data_close(to);
    exec(db, "COMMIT");
    sqlite3_close(db);
    // Until the commit the old offsets are the valid ones, and they fit only this file.
    unlink(work.c_str());
}

void sqlite_post(const Fixture& f, int64_t first, int cycles) {
    for (int64_t i = first; i < first + cycles; i++) {
        DataWriter* data = data_open_append(data_path(f));
        int32_t offset = data_append(data, i);
        // Synced before the insert, so that no committed entry can point at a record that a crash
        // has lost. With no BEGIN, the insert commits by itself in step_done.
        data_sync(data);
        data_close(data);
        sqlite3* db = open_db(f);
        sqlite3_stmt* insert = prepare(db, "INSERT INTO bulletins VALUES(?, ?)");
        bind_key(insert, 1, i);
        sqlite3_bind_int(insert, 2, offset);
        step_done(db, insert, "insert");
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
}

int64_t sqlite_key_count(const Fixture& f) {
    sqlite3* db = open_db(f);
    sqlite3_stmt* st = prepare(db, "SELECT count(*) FROM bulletins");
    // A failed query gives -1, which can equal no real count, so the caller's comparison fails.
    int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

}  // namespace

// Filled by position. Several of the functions have the same signature, so two swapped entries
// would compile and time the wrong workload.
const StoreBench sqlite_bench = {"SQLite",    sqlite_import,      sqlite_walk,
                                 sqlite_find, sqlite_delete_half, sqlite_delete_thirds,
                                 sqlite_pack, sqlite_post,        sqlite_key_count};

}  // namespace bench
