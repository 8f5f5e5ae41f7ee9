// What the fault, crash and repair tests share: a board (a scratch directory
// with the test builds of the programs), a database of bulletins of known
// bytes, the bulletins a database holds as far as they can be read without
// trusting it, and the check and repair runs of kovchk.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "check/repair.h"
#include "store/check.h"
#include "store/checksum.h"
#include "store/index.h"
#include "store/journal.h"
#include "store/layout.h"
#include "store/pager.h"
#include "tests/support/dbfixture.h"
#include "tests/support/harness.h"
#include "tests/support/record_oracle.h"

namespace hostile {

using kovtest::FixtureBulletin;
using kovtest::Proc;
using kovtest::RunOptions;

// key -> the bytes of its record.
using Bulletins = std::map<std::string, std::string>;

constexpr long long kNow = 1800000000;      // the programs' pinned clock
constexpr long long kOldBase = 1600000000;  // bulletins older than any -K in the tests
constexpr long long kRecentBase = kNow - 3600;
constexpr int kWaitMs = 10000;

inline FixtureBulletin numbered_bulletin(long long key, int n) {
    FixtureBulletin b;
    b.key = kovtest::key_of(key);
    b.title = "Bulletin " + std::to_string(n);
    b.author = "Sysop";
    for (int i = 0; i < n % 4; i++) b.lines.push_back("line " + std::to_string(i) + " of " + b.key);
    return b;
}

// A scratch directory whose programs are the test builds (bin/test/) where there is one.
struct Board {
    kovtest::TestDir dir;

    Board() {
        for (const char* name : {"kovp", "kov_addp", "kovdelp", "kovchk"}) {
            std::string test_build = std::string(KOV_TEST_BIN_DIR) + "/" + name;
            if (access(test_build.c_str(), X_OK) != 0) continue;
            std::string copy = dir.program(name);
            unlink(copy.c_str());
            dir.write(name, read_whole(test_build));
            chmod(copy.c_str(), 0755);
        }
        dir.write("kov.ctl", "sysop Sysop\n");
        dir.write("kov_no.bbs", "No news.\r\n");
        dir.write("kov_no.gbs", "No news.\r\n");
    }

    static std::string read_whole(const std::string& path) {
        std::string bytes;
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return bytes;
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
        fclose(f);
        return bytes;
    }

    std::string data() const { return dir.file("KOV.dat"); }
    std::string index() const { return dir.file("KOV.idx"); }

    // `old_count` bulletins of long ago and `recent_count` of the last hour.
    Bulletins fill(int old_count, int recent_count) {
        std::vector<FixtureBulletin> all;
        for (int i = 0; i < old_count; i++) all.push_back(numbered_bulletin(kOldBase + i, i));
        for (int i = 0; i < recent_count; i++) {
            all.push_back(numbered_bulletin(kRecentBase + i, old_count + i));
        }
        kovtest::write_database(data(), index(), all);
        Bulletins b;
        for (const FixtureBulletin& f : all) b[f.key] = kovtest::record_bytes(f);
        return b;
    }

    // Saves and restores the database files, so that every run starts alike.
    void save(const std::string& tag) {
        for (const char* f : {"KOV.dat", "KOV.idx"}) dir.write(tag + f, dir.read(f));
    }
    void restore(const std::string& tag) {
        for (const char* f : {"KOV.dat", "KOV.idx", "KOV.lck", "kov_dat.bak", "KOV.pak",
                              "KOV.idx.jnl", "KOV.idx.pack"})
            unlink(dir.file(f).c_str());
        for (const char* f : {"KOV.dat", "KOV.idx"}) dir.write(f, dir.read(tag + f));
        for (int i = 0; i < 100; i++) {
            std::string copy = "KOV.idx.damaged" + (i ? "." + std::to_string(i) : "");
            for (const char* kind : {"", ".jnl", ".pak"}) unlink(dir.file(copy + kind).c_str());
        }
    }

    RunOptions options(std::vector<std::string> args) const {
        RunOptions opt;
        opt.args = std::move(args);
        opt.fake_time = kNow;
        opt.clock_speed = 0;
        return opt;
    }

    kovtest::Result run(const std::string& program, std::vector<std::string> args,
                        std::vector<std::string> env = {}) const {
        RunOptions opt = options(std::move(args));
        opt.env = std::move(env);
        return kovtest::run(dir.program(program), opt);
    }

    // The structural check of the database as it stands, with no change cut short.
    bool sound(std::string* why = nullptr) const {
        if (journal_present(index().c_str())) {
            if (why) *why = "a change was cut short (journal)";
            return false;
        }
        IndexCheckReport report;
        bool ok = index_check(index().c_str(), data().c_str(), 0, &report) == 1;
        if (!ok && why) *why = report.fault_count > 0 ? report.faults[0] : "?";
        return ok;
    }

    // kovchk -R's repair, in this process.
    int repair(RepairReport* report) const {
        return repair_database(index().c_str(), data().c_str(), report);
    }

    // The bulletins of a sound database, with their record bytes.  REQUIRES: sound().
    Bulletins bulletins() const {
        std::string bytes = dir.read("KOV.dat");
        Bulletins out;
        for (const auto& e : kovtest::read_index(index())) {
            out[e.first] = record_at(bytes, e.second);
        }
        return out;
    }

    static std::string record_at(const std::string& data, int64_t offset) {
        return kovtest::record_bytes(data, offset);
    }

    // A pack record (store/recovery.cpp) with `magic` for the old data file `data`, whose work
    // file is kov_dat.bak beside the database.
    void write_pack_record(const char* magic, const std::string& data) const {
        const std::string work = "kov_dat.bak";
        std::vector<uint8_t> rec(28 + work.size() + 4);
        memcpy(rec.data(), magic, 8);
        size_t part = std::min<size_t>(data.size(), 64 * 1024);
        put_le64(rec.data() + 8, data.size());
        put_le32(rec.data() + 16, (int32_t)checksum_update(kChecksumStart, data.data(), part));
        put_le32(rec.data() + 20,
                 (int32_t)checksum_update(kChecksumStart, data.data() + data.size() - part, part));
        put_le32(rec.data() + 24, (int32_t)work.size());
        memcpy(rec.data() + 28, work.data(), work.size());
        put_le32(rec.data() + 28 + work.size(),
                 (int32_t)checksum_update(kChecksumStart, rec.data(), 28 + work.size()));
        dir.write("KOV.pak", std::string(rec.begin(), rec.end()));
    }

    // What a pack of the earlier kind, which repointed the index in place under the index's
    // journal (its record "KOVPAK1"), left when it was cut short after `repointed` entries: the
    // record, the journal, the index overwritten as far as the change had written it, the old
    // data file under the work name and the first records in the new one.
    void cut_short_old_kind_pack(int repointed) const {
        const std::string data = dir.read("KOV.dat");
        write_pack_record("KOVPAK1", data);
        IndexFile ix;
        index_open(index().c_str(), &ix, 0);
        index_begin_change(&ix);
        if (rename(data_path().c_str(), dir.file("kov_dat.bak").c_str()) != 0) abort();
        std::string fresh;
        IndexEntry e;
        for (int i = 0; i < repointed && index_next(&e, &ix) == 1; i++) {
            std::string r = record_at(data, e.data_offset);
            e.data_offset = (int32_t)fresh.size();
            fresh += r;
            if (index_repoint(&e, &ix) != 1) abort();
        }
        dir.write("KOV.dat", fresh);
        pager_write_back(ix.handle, false);
        store_flush(ix.handle);
        index_abandon(&ix);
    }
    std::string data_path() const { return dir.file("KOV.dat"); }
};

// Every bulletin of `before` but those in `may_be_gone` is in `after` with its
// bytes; every other bulletin of `after` is one of `may_be_new`.
inline ::testing::AssertionResult holds_every_bulletin(const Bulletins& before,
                                                       const Bulletins& after,
                                                       const std::vector<std::string>& may_be_gone,
                                                       const Bulletins& may_be_new = {}) {
    for (const auto& b : before) {
        bool optional = false;
        for (const std::string& k : may_be_gone) optional = optional || k == b.first;
        auto found = after.find(b.first);
        if (found == after.end()) {
            if (optional) continue;
            return ::testing::AssertionFailure() << "bulletin " << b.first << " is lost";
        }
        if (found->second != b.second) {
            return ::testing::AssertionFailure() << "bulletin " << b.first << " changed";
        }
    }
    for (const auto& a : after) {
        if (before.count(a.first)) continue;
        auto expected = may_be_new.find(a.first);
        if (expected == may_be_new.end()) {
            return ::testing::AssertionFailure() << "bulletin " << a.first << " came from nowhere";
        }
        if (!expected->second.empty() && expected->second != a.second) {
            return ::testing::AssertionFailure() << "new bulletin " << a.first << " is not whole";
        }
    }
    return ::testing::AssertionSuccess();
}

// An index of two levels or more as two bad sectors leave it: the first leaf zeroed (the tree
// shows the loss) and the leaf after it filled with 0xFF bytes (nothing shows what it held).
inline void lose_two_leaves(std::string* idx) {
    const uint8_t* root = (const uint8_t*)idx->data();
    size_t first = (size_t)get_le32(root + kNodeLeftChildOffset);
    size_t second = (size_t)get_le32(root + kNodeEntriesOffset + kEntryChildOffset);
    idx->replace(first, kNodeSize, std::string(kNodeSize, '\0'));
    idx->replace(second, kNodeSize, std::string(kNodeSize, '\xFF'));
}

// Whether every bulletin of `before` is in the index with its bytes or, title and lines, in
// one of the files the repairs saved the records no entry reaches to.
inline ::testing::AssertionResult kept_or_saved(const Board& board, const Bulletins& before) {
    Bulletins now = board.bulletins();
    std::string saved;
    for (int i = 0; i < 3; i++) {
        saved += board.dir.read("KOV.unindexed" + (i ? "." + std::to_string(i) : "") + ".txt");
    }
    for (const auto& b : before) {
        auto found = now.find(b.first);
        if (found != now.end()) {
            if (found->second != b.second) return ::testing::AssertionFailure() << b.first;
            continue;
        }
        std::string title = b.second.substr(kBulletinTitleOffset, kBulletinTitleSize);
        title = title.substr(0, title.find('\0'));
        size_t at = saved.find("\\\\\\" + title + "\n");
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << b.first << " is neither kept nor saved";
        at = saved.find('\n', saved.find('\n', at) + 1) + 1;  // past the comment line
        std::string lines = b.second.substr(kBulletinHeaderSize);
        if (saved.compare(at, lines.size(), lines) != 0)
            return ::testing::AssertionFailure() << b.first << " is not saved whole";
    }
    return ::testing::AssertionSuccess();
}

// --- Runs of the real programs, shared by the fault and recovery tests ---

struct Outcome {
    int exit_code;
    std::string out;
};

// One step of a door session: wait for a text on the screen, then type.
struct Step {
    std::string wait;
    std::string keys;
};

inline Outcome door_session(const Board& board, std::vector<std::string> args,
                            const std::vector<Step>& steps, std::vector<std::string> env) {
    RunOptions opt = board.options(std::move(args));
    opt.mode = kovtest::Mode::Pty;
    opt.env = std::move(env);
    Proc p;
    if (!p.start(board.dir.program("kovp"), opt)) return {-1, "cannot start"};
    // Each step waits for its text to appear after the previous step's, never for an earlier
    // copy of it (the reading prompt comes twice), so no key is typed ahead of its prompt.
    size_t seen = 0;
    for (const Step& s : steps) {
        if (!p.wait_screen_after(s.wait, &seen, kWaitMs)) break;  // ended early: the fault
        p.send(s.keys);
    }
    int code = p.wait_exit(kWaitMs);
    return {code, p.screen};
}

inline FixtureBulletin posted_bulletin() {
    FixtureBulletin b;
    b.key = kovtest::key_of(kNow);
    b.title = "Posted";
    b.author = "Sysop";
    b.lines = {"line one"};
    return b;
}

inline Outcome post_bulletin(const Board& board, std::vector<std::string> env) {
    return door_session(board, {"-K"},
                        {{"Select: ", "E"},
                         {"Please enter a title", "Posted\r"},
                         {" 1: ", "line one\r"},
                         {" 2: ", "\r"},
                         {"[C]ontinue", "S"},
                         {"Saving your bulletin", ""},
                         {"Select: ", "Q"}},
                        std::move(env));
}

}  // namespace hostile
