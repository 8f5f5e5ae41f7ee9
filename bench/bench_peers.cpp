// The whole programs' peers: small programs on SQLite and on LMDB that do what kov_addp,
// kovdelp -K, kovdelp -P and the door's non-stop listing do, on the same files, with the
// same progress lines on standard output, so that kovbench can time them as processes
// beside ours and compare what each side left.
//
//   kovbench --peer sqlite|lmdb import DIR NOW     the import file DIR/bench.txt, keys NOW+1..
//   kovbench --peer sqlite|lmdb delete DIR NOW     the keys at least 2 days old at NOW's day end
//   kovbench --peer sqlite|lmdb pack DIR           DIR/KOV.dat rewritten in key order
//   kovbench --peer sqlite|lmdb list DIR           newest first to descriptor 3, then a key
//
// Each is one transaction of its database with the database's default durability; the
// data file goes through the store's appender and reader, as ours does, and is synced
// before the commit.  Deletions and new offsets are made where a cursor stands, as a user of
// each database would write them; no list of the keys is copied out first.
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench.h"

namespace bench {

namespace {

constexpr char kSqliteName[] = "kov.sqlite";
constexpr char kLmdbName[] = "lmdb";
// The most the LMDB file may grow to, 8 GiB of address space rather than of memory. The cast comes
// first because 8 << 30 does not fit in an int.
constexpr size_t kMapSize = (size_t)8 << 30;
constexpr char kPeerAuthor[] = "Bench Sysop";
constexpr int kLineChars = 79;
constexpr int64_t kDay = 86400;
constexpr int kDeleteDays = 2;
// The harness puts its end of the socketpair on this descriptor in the child, so it has to equal
// kLineFd in bench_programs.cpp.
constexpr int kPeerLineFd = 3;
constexpr size_t kOutBlock = 1 << 16;

// --- The two databases behind one small interface ---
struct Peer {
    bool sqlite;
    sqlite3* db = nullptr;
    MDB_env* env = nullptr;
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    sqlite3_stmt* put_st = nullptr;
};

// One check serves exec, prepare and step: the first two report success as SQLITE_OK, a step as
// SQLITE_DONE or SQLITE_ROW.
void sql_check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(what, sqlite3_errmsg(db));
}

void mdb_check(int rc, const char* what) {
    if (rc != MDB_SUCCESS) fail(what, mdb_strerror(rc));
}

Peer peer_open(const char* kind, const std::string& dir, bool create) {
    Peer p;
    p.sqlite = strcmp(kind, "sqlite") == 0;
    if (p.sqlite) {
        std::string path = dir + kSqliteName;
        if (create) unlink(path.c_str());
        sql_check(sqlite3_open_v2(path.c_str(), &p.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  nullptr),
                  p.db, "open");
        if (create) {
            sql_check(sqlite3_exec(p.db,
                                   "CREATE TABLE bulletins(key TEXT PRIMARY KEY, offset INTEGER) "
                                   "WITHOUT ROWID",
                                   nullptr, nullptr, nullptr),
                      p.db, "create");
        }
        sql_check(sqlite3_exec(p.db, "BEGIN", nullptr, nullptr, nullptr), p.db, "begin");
        sql_check(sqlite3_prepare_v2(p.db, "INSERT OR REPLACE INTO bulletins VALUES(?, ?)", -1,
                                     &p.put_st, nullptr),
                  p.db, "prepare");
        return p;
    }
    std::string path = dir + kLmdbName;
    if (create) {
        remove_tree(path);
        make_dir(path);
    }
    mdb_check(mdb_env_create(&p.env), "env");
    mdb_check(mdb_env_set_mapsize(p.env, kMapSize), "mapsize");
    mdb_check(mdb_env_open(p.env, path.c_str(), 0, 0644), "env open");
    mdb_check(mdb_txn_begin(p.env, nullptr, 0, &p.txn), "begin");
    mdb_check(mdb_dbi_open(p.txn, nullptr, 0, &p.dbi), "dbi");
    return p;
}

void peer_close(Peer& p) {
    if (p.sqlite) {
        sqlite3_finalize(p.put_st);
        sql_check(sqlite3_exec(p.db, "COMMIT", nullptr, nullptr, nullptr), p.db, "commit");
        sqlite3_close(p.db);
        return;
    }
    mdb_check(mdb_txn_commit(p.txn), "commit");
    mdb_env_close(p.env);
}

void peer_put(Peer& p, const char* key, int32_t offset) {
    if (p.sqlite) {
        // SQLITE_STATIC makes SQLite keep the caller's pointer instead of a copy, so key must stay
        // valid until the step below has run.
        sqlite3_bind_text(p.put_st, 1, key, -1, SQLITE_STATIC);
        sqlite3_bind_int(p.put_st, 2, offset);
        sql_check(sqlite3_step(p.put_st), p.db, "insert");
        // A stepped statement has to be reset before the next call can bind new values to it.
        sqlite3_reset(p.put_st);
        return;
    }
    // The key is stored without its terminating zero and the offset as four raw bytes in the
    // machine's own order; peer_walk reads both back on those terms.
    MDB_val k = {strlen(key), const_cast<char*>(key)};
    MDB_val v = {sizeof offset, &offset};
    mdb_check(mdb_put(p.txn, p.dbi, &k, &v, 0), "put");
}

// Steps a cursor over every key with its offset, ascending or descending, handing each to
// `visit` (a callable taking the key, its length and the offset) while it is on it, as a user
// of each database walks it: no copy of the keys is made.
template <typename Visit>
void peer_walk(Peer& p, bool newest_first, Visit visit) {
    if (p.sqlite) {
        sqlite3_stmt* st = nullptr;
        sql_check(
            sqlite3_prepare_v2(p.db,
                               newest_first ? "SELECT key, offset FROM bulletins ORDER BY "
                                              "key DESC"
                                            : "SELECT key, offset FROM bulletins ORDER BY key",
                               -1, &st, nullptr),
            p.db, "walk");
        while (sqlite3_step(st) == SQLITE_ROW) {
            visit((const char*)sqlite3_column_text(st, 0), (size_t)sqlite3_column_bytes(st, 0),
                  (int32_t)sqlite3_column_int(st, 1));
        }
        sqlite3_finalize(st);
        return;
    }
    MDB_cursor* c = nullptr;
    mdb_check(mdb_cursor_open(p.txn, p.dbi, &c), "cursor");
    MDB_val k, v;
    MDB_cursor_op op = newest_first ? MDB_LAST : MDB_FIRST;
    while (mdb_cursor_get(c, &k, &v, op) == MDB_SUCCESS) {
        int32_t offset;
        memcpy(&offset, v.mv_data, sizeof offset);
        visit((const char*)k.mv_data, k.mv_size, offset);
        op = newest_first ? MDB_PREV : MDB_NEXT;
    }
    mdb_cursor_close(c);
}

// A key's seconds; LMDB's keys carry no terminating zero.
int64_t key_seconds(const char* key, size_t length) {
    char text[kKeySize] = {0};
    memcpy(text, key, length < sizeof text - 1 ? length : sizeof text - 1);
    return strtoll(text, nullptr, 10);
}

// --- The programs ---

void calendar(int64_t t, char* out, size_t size) {
    time_t when = (time_t)t;
    struct tm local;
    localtime_r(&when, &local);
    strftime(out, size, "%a %b %d %H:%M:%S %Y", &local);
}

// The import file's lines (LF or CR LF ends, 79 characters kept), read in blocks.
struct LineSource {
    FILE* f;
    char block[kOutBlock];
    size_t at = 0, end = 0;
    // A line that crosses a block boundary is put together from several appends. False comes back
    // only when the file ends before any byte of a new line, so a last line without a line feed is
    // still delivered.
    bool next(std::string* line) {
        line->clear();
        bool any = false;
        for (;;) {
            if (at == end) {
                at = 0;
                end = fread(block, 1, sizeof block, f);
                if (end == 0) return any;
            }
            any = true;
            const char* from = block + at;
            const char* nl = (const char*)memchr(from, '\n', end - at);
            size_t n = nl ? (size_t)(nl - from) : end - at;
            line->append(from, n);
            // Steps over the line feed as well: in "ab\ncd" n is 2 and at moves from 0 to 3, the
            // start of "cd".
            at += n + (nl ? 1 : 0);
            if (nl) break;
        }
        // The CR goes before the cut, so 79 characters plus CR LF lose nothing.
        if (!line->empty() && line->back() == '\r') line->pop_back();
        if (line->size() > (size_t)kLineChars) line->resize(kLineChars);
        return true;
    }
};

void peer_import(const char* kind, const std::string& dir, int64_t now) {
    Peer p = peer_open(kind, dir, true);
    FILE* in = fopen((dir + "bench.txt").c_str(), "rb");
    if (!in) fail("cannot read", dir + "bench.txt");
    static LineSource src;
    src.f = in;
    BulletinAppender data;
    std::string data_name = dir + kDataName;
    unlink(data_name.c_str());
    if (!bulletin_appender_open(&data, data_name.c_str()).ok()) fail("cannot write", data_name);
    std::string line, title;
    std::vector<std::string> lines;
    int64_t added = 0;
    bool in_bulletin = false;
    auto store = [&]() {
        printf("Adding '%s'\n", title.c_str());
        ++added;
        char key[kKeySize];
        snprintf(key, sizeof key, "%" PRId64, now + added);
        int32_t offset;
        if (!bulletin_appender_offset(&data, &offset).ok()) fail("no end offset", data_name);
        peer_put(p, key, offset);
        BulletinHeader h;
        bulletin_header_clear(&h);
        h.line_count = (int16_t)lines.size();
        bulletin_set_title(&h, title.c_str());
        bulletin_set_author(&h, kPeerAuthor);
        uint8_t bytes[kBulletinHeaderSize];
        bulletin_header_encode(&h, bytes);
        StoreStatus put = bulletin_appender_put(&data, bytes, kBulletinHeaderSize);
        static const char kEnd = kBulletinLineEnd;
        for (const std::string& l : lines) {
            if (put.ok()) put = bulletin_appender_put(&data, l.data(), (int)l.size());
            if (put.ok()) put = bulletin_appender_put(&data, &kEnd, 1);
        }
        if (!put.ok()) fail("cannot write", data_name);
        lines.clear();
    };
    while (src.next(&line)) {
        if (line.compare(0, 3, "\\\\\\") == 0) {
            if (in_bulletin) store();
            title = line.substr(3);
            in_bulletin = true;
        } else if (in_bulletin && (line.empty() || line[0] != ';')) {
            lines.push_back(line);
        }
    }
    if (in_bulletin) store();
    fclose(in);
    if (!bulletin_appender_flush(&data).ok()) fail("cannot write", data_name);
    fdatasync(data.fd);
    if (!bulletin_appender_close(&data).ok()) fail("cannot close", data_name);
    peer_close(p);
    printf("done!\n");
}

// Walks every key with a cursor (as kovdelp -K does) and deletes the old ones where it stands:
// LMDB through the cursor itself, SQLite with one DELETE of the old keys' range after the walk
// (the keys are ten-digit seconds, so their text order is their age).
void peer_delete_old(const char* kind, const std::string& dir, int64_t now) {
    Peer p = peer_open(kind, dir, false);
    time_t t = (time_t)now;
    struct tm local;
    localtime_r(&t, &local);
    local.tm_hour = 23;
    local.tm_min = 59;
    local.tm_sec = 59;
    local.tm_isdst = -1;
    int64_t cut_off = (int64_t)mktime(&local) - kDeleteDays * kDay;
    auto report = [&](const char* key, size_t length) {
        int64_t posted = key_seconds(key, length);
        if (posted > cut_off) return false;
        char date[64];
        calendar(posted, date, sizeof date);
        printf("Deleting bulletin dated: %s\n", date);
        return true;
    };
    if (p.sqlite) {
        std::string last_old;
        peer_walk(p, false, [&](const char* key, size_t length, int32_t) {
            if (report(key, length)) last_old.assign(key, length);
        });
        if (!last_old.empty()) {
            sqlite3_stmt* st = nullptr;
            sql_check(
                sqlite3_prepare_v2(p.db, "DELETE FROM bulletins WHERE key <= ?", -1, &st, nullptr),
                p.db, "prepare");
            sqlite3_bind_text(st, 1, last_old.c_str(), -1, SQLITE_STATIC);
            sql_check(sqlite3_step(st), p.db, "delete");
            sqlite3_finalize(st);
        }
        peer_close(p);
        return;
    }
    MDB_cursor* c = nullptr;
    mdb_check(mdb_cursor_open(p.txn, p.dbi, &c), "cursor");
    MDB_val k, v;
    int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST);
    while (rc == MDB_SUCCESS) {
        // After a delete the cursor stands on the key that followed, and MDB_NEXT returns it.
        if (report((const char*)k.mv_data, k.mv_size)) mdb_check(mdb_cursor_del(c, 0), "del");
        rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
    }
    if (rc != MDB_NOTFOUND) mdb_check(rc, "walk");
    mdb_cursor_close(c);
    peer_close(p);
}

// Copies each record in key order and gives its key the new offset where the cursor stands:
// LMDB puts the value under the cursor, SQLite updates the row the walk is on.
void peer_pack(const char* kind, const std::string& dir) {
    Peer p = peer_open(kind, dir, false);
    std::string data_name = dir + kDataName, work = dir + "kov_dat.bak";
    if (rename(data_name.c_str(), work.c_str()) != 0) fail("cannot move", data_name);
    BulletinReader from;
    BulletinAppender to;
    if (!bulletin_reader_open(&from, work.c_str()).ok() ||
        !bulletin_appender_open(&to, data_name.c_str()).ok())
        fail("cannot open", data_name);
    fputs("Packing KV data file....\n", stdout);
    long retained = 0;
    auto move = [&](int32_t offset) {
        int32_t moved;
        bool whole = false;
        if (!bulletin_reader_copy(&from, offset, &to, &moved, &whole).ok() || !whole)
            fail("cannot copy", "record");
        fputc('o', stdout);
        ++retained;
        return moved;
    };
    if (p.sqlite) {
        sqlite3_stmt* up = nullptr;
        sql_check(sqlite3_prepare_v2(p.db, "UPDATE bulletins SET offset = ? WHERE key = ?", -1, &up,
                                     nullptr),
                  p.db, "prepare");
        peer_walk(p, false, [&](const char* key, size_t length, int32_t offset) {
            sqlite3_bind_int(up, 1, move(offset));
            sqlite3_bind_text(up, 2, key, (int)length, SQLITE_TRANSIENT);
            sql_check(sqlite3_step(up), p.db, "update");
            sqlite3_reset(up);
        });
        sqlite3_finalize(up);
    } else {
        MDB_cursor* c = nullptr;
        mdb_check(mdb_cursor_open(p.txn, p.dbi, &c), "cursor");
        MDB_val k, v;
        int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST);
        while (rc == MDB_SUCCESS) {
            int32_t offset;
            memcpy(&offset, v.mv_data, sizeof offset);
            int32_t moved = move(offset);
            MDB_val nv = {sizeof moved, &moved};
            mdb_check(mdb_cursor_put(c, &k, &nv, MDB_CURRENT), "put");
            rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
        }
        if (rc != MDB_NOTFOUND) mdb_check(rc, "walk");
        mdb_cursor_close(c);
    }
    printf("\n\nRetaining %ld bulletins\n\n", retained);
    bulletin_reader_close(&from);
    if (!bulletin_appender_flush(&to).ok()) fail("cannot write", data_name);
    fsync(to.fd);
    if (!bulletin_appender_close(&to).ok()) fail("cannot close", data_name);
    peer_close(p);
    unlink(work.c_str());
    fputs("Done!\n\n", stdout);
}

// The non-stop listing as the door frames each bulletin for a plain caller.
void peer_list(const char* kind, const std::string& dir) {
    Peer p = peer_open(kind, dir, false);
    BulletinReader data;
    if (!bulletin_reader_open(&data, (dir + kDataName).c_str()).ok())
        fail("cannot read", kDataName);
    std::string out;
    auto send_out = [&](bool all) {
        if (!all && out.size() < kOutBlock) return;
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = write(kPeerLineFd, out.data() + done, out.size() - done);
            if (n <= 0) exit(1);
            done += (size_t)n;
        }
        out.clear();
    };
    peer_walk(p, true, [&](const char* key, size_t length, int32_t offset) {
        BulletinHeader h;
        if (!bulletin_reader_header(&data, offset, &h).ok()) fail("no header", "record");
        char title[kBulletinTitleSize + 1], author[kBulletinAuthorSize + 1], date[64];
        bulletin_get_title(&h, title, sizeof title);
        bulletin_get_author(&h, author, sizeof author);
        calendar(key_seconds(key, length), date, sizeof date);
        std::string rule(strlen(title) + 2, '-');
        out += "\033[K\r\n." + rule + ".\033[K\r\n| " + title + " |\033[K\r\n`" + rule +
               "'\033[K\r\n\033[K\r\n\033[K" + date + "\n\033[K\r\033[KBy  " + author +
               "\033[K\r\n\033[K\r\n";
        char text[256];
        for (int i = 0; i < h.line_count; i++) {
            int n = bulletin_reader_line(&data, text, sizeof text);
            if (n <= 0) break;
            if (text[n - 1] == '\n') text[--n] = '\0';
            out += "\033[K";
            out.append(text, (size_t)n);
            out += "\n\033[K\r";
        }
        out += "\033[K\r\n";
        send_out(false);
    });
    out += "\r\n\r\nPress a key to continue.";
    send_out(true);
    char key;
    if (read(kPeerLineFd, &key, 1) < 0) exit(1);
    bulletin_reader_close(&data);
    peer_close(p);
}

}  // namespace

std::vector<std::pair<std::string, int32_t>> peer_entries(const char* kind,
                                                          const std::string& dir) {
    Peer p = peer_open(kind, dir, false);
    std::vector<std::pair<std::string, int32_t>> all;
    peer_walk(p, false, [&](const char* key, size_t length, int32_t offset) {
        all.push_back({std::string(key, length), offset});
    });
    peer_close(p);
    return all;
}

int peer_main(int argc, char** argv) {
    // The kind is read from argv[1], so argv has to start at the "--peer" argument, not at the
    // program's path.
    if (argc < 4) return 2;
    const char* kind = argv[1];
    const char* action = argv[2];
    std::string dir = argv[3];
    // Pack and list are started without a time and do not use the 0.
    int64_t now = argc > 4 ? strtoll(argv[4], nullptr, 10) : 0;
    // Has to come before the first output. Full buffering spares the pack a write for each
    // progress character.
    setvbuf(stdout, nullptr, _IOFBF, kOutBlock);
    if (strcmp(action, "import") == 0) {
        peer_import(kind, dir, now);
    } else if (strcmp(action, "delete") == 0) {
        peer_delete_old(kind, dir, now);
    } else if (strcmp(action, "pack") == 0) {
        peer_pack(kind, dir);
    } else if (strcmp(action, "list") == 0) {
        peer_list(kind, dir);
    } else {
        // A non-zero exit makes the harness stop at this run, as for too few arguments.
        return 2;
    }
    return 0;
}

}  // namespace bench
