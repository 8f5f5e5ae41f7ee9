// Power cuts from a recorded run: the log read back, and the files of a
// crash image (see replay.h for the model of the disk).
// Invariants: inodes are numbered by the replay, in the order the run made
// them, so an image never depends on the inode numbers the run happened to
// get; coins are drawn in one fixed order (names first, then the files by
// inode, then the tear), so a (cut, seed) pair always gives the same image.
#include "tests/powercut/replay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace powercut {
namespace {

constexpr long long kSector = 512;
constexpr int kDirectory = -2;  // a descriptor of the directory itself

bool kind_of(const char* word, Kind* kind) {
    static const struct {
        const char* word;
        Kind kind;
    } kinds[] = {{"open", Kind::Open},     {"dir", Kind::Dir},       {"write", Kind::Write},
                 {"trunc", Kind::Trunc},   {"sync", Kind::Sync},     {"dsync", Kind::DirSync},
                 {"close", Kind::Close},   {"rename", Kind::Rename}, {"link", Kind::Link},
                 {"unlink", Kind::Unlink}, {"out", Kind::Out},       {"end", Kind::End}};
    for (const auto& k : kinds) {
        if (strcmp(word, k.word) == 0) {
            *kind = k.kind;
            return true;
        }
    }
    return false;
}

// True for the kinds whose index goes into changes, the places where a cut can fall. Open counts
// even when it neither creates nor truncates, while Close and Dir do not, as they leave names and
// bytes alone.
bool changes_files(Kind kind) {
    return kind != Kind::Out && kind != Kind::End && kind != Kind::Dir && kind != Kind::Close;
}

// A write or a truncation not yet made durable.
struct DataOp {
    bool truncate;
    long long at;  // offset, or the new length
    std::string bytes;
};

// A name change not yet made durable: `to` names `inode`; `from` (when not
// empty) stops naming it.  A rename is both at once.
struct NameOp {
    std::string from, to;
    int inode;
};

// One file, apart from its names. durable is what a power cut cannot take away, live is what the
// run saw, and applying pending to durable in order gives live. A sync empties pending, so it
// holds just the changes made since.
struct Inode {
    std::string durable;
    std::string live;
    std::vector<DataOp> pending;
};

// A write past the end fills the gap with zero bytes, which matters when an earlier write was lost
// or lands later: "ab" with "xyz" written at 5 becomes "ab", three zeros, "xyz", eight bytes in
// all. A truncation can lengthen the file the same way.
void apply(std::string& file, const DataOp& op) {
    if (op.truncate) {
        file.resize((size_t)op.at, '\0');
        return;
    }
    size_t end = (size_t)op.at + op.bytes.size();
    if (file.size() < end) file.resize(end, '\0');
    file.replace((size_t)op.at, op.bytes.size(), op.bytes);
}

// Plays one name change on either the live or the durable names. A rename whose old name no longer
// leads to its inode does nothing at all, not even set the new name. If the creation of "tmp" was
// lost, a kept rename of "tmp" to "index" therefore leaves "index" on the old file.
void apply(std::map<std::string, int>& names, const NameOp& op) {
    if (!op.from.empty()) {
        auto it = names.find(op.from);
        if (it == names.end() || it->second != op.inode) return;  // moved away meanwhile
        names.erase(it);
    }
    if (!op.to.empty()) names[op.to] = op.inode;
}

// The run's state, played call by call. Inodes are never removed from the vector, so an id stays
// valid as an index after its last name is gone, and a descriptor still reaches its file after a
// rename or an unlink.
struct Disk {
    std::vector<Inode> inodes;
    std::map<std::string, int> live_names, durable_names;
    std::vector<NameOp> pending_names;
    std::map<long long, int> fds;  // descriptor -> inode, or kDirectory
    std::string problem;

    int inode_of_fd(long long fd) {
        auto it = fds.find(fd);
        if (it == fds.end() || it->second < 0) {
            // The first problem is kept, since later ones often just follow from it.
            if (problem.empty())
                problem = "a call on descriptor " + std::to_string(fd) + " that was never opened";
            return -1;
        }
        return it->second;
    }

    // Changes the live bytes at once and queues the same op for the coins. Both steps are needed:
    // the live copy serves the next sync, the queue serves a cut that comes before one.
    void data(long long fd, const DataOp& op) {
        int id = inode_of_fd(fd);
        if (id < 0) return;
        apply(inodes[id].live, op);
        inodes[id].pending.push_back(op);
    }

    void name(const NameOp& op) {
        apply(live_names, op);
        pending_names.push_back(op);
    }

    // Looks a name up as the run saw it, whether or not it is durable, and gives -1 after noting a
    // problem when it is missing.
    int live(const std::string& name) {
        auto it = live_names.find(name);
        if (it != live_names.end()) return it->second;
        if (problem.empty()) problem = "no file is named " + name;
        return -1;
    }

    void run(const Call& c) {
        switch (c.kind) {
            case Kind::Open: {
                int id;
                if (c.created) {
                    id = (int)inodes.size();
                    inodes.push_back({});
                    // The id is the index of the inode just added. The empty from makes this a
                    // pure addition, so the new name stays pending until a directory sync.
                    name({"", c.name, id});
                } else {
                    id = live(c.name);
                }
                if (id < 0) return;
                fds[c.fd] = id;
                // The descriptor must be in fds by now, because data finds the inode through it.
                // The truncation is pending like any other, so a cut can bring the old bytes back.
                if (c.truncated) data(c.fd, {true, 0, ""});
                return;
            }
            case Kind::Dir:
                fds[c.fd] = kDirectory;
                return;
            case Kind::Write:
                data(c.fd, {false, c.at, c.bytes});
                return;
            case Kind::Trunc:
                data(c.fd, {true, c.at, ""});
                return;
            case Kind::Sync: {
                int id = inode_of_fd(c.fd);
                if (id < 0) return;
                // Live already includes every pending op, so the queue must be cleared too, or a
                // crash image would apply those ops a second time.
                inodes[id].durable = inodes[id].live;
                inodes[id].pending.clear();
                return;
            }
            case Kind::DirSync:
                durable_names = live_names;
                pending_names.clear();
                return;
            case Kind::Close:
                fds.erase(c.fd);
                return;
            case Kind::Rename: {
                int id = live(c.name);
                if (id >= 0) name({c.name, c.to, id});
                return;
            }
            case Kind::Link: {
                int id = live(c.name);
                if (id >= 0) name({"", c.to, id});
                return;
            }
            case Kind::Unlink: {
                int id = live(c.name);
                if (id >= 0) name({c.name, "", id});
                return;
            }
            case Kind::Out:
            case Kind::End:
                return;
        }
    }
};

// Coins of one image.
struct Coins {
    std::mt19937 random;
    explicit Coins(uint32_t seed) : random(seed) {}
    // The draw is 32 bits over 2^32, so it lies in [0, 1): a chance of 0 never gives heads and a
    // chance of 1 always does. A number is drawn even then, which keeps the later coins in step.
    bool heads(double chance) { return (double)random() / 4294967296.0 < chance; }
    size_t below(size_t n) { return n == 0 ? 0 : (size_t)(random() % n); }
};

// Splits a write at a sector boundary strictly inside it and keeps one side.
bool tear(DataOp& op, Coins& coins) {
    long long first = (op.at / kSector + 1) * kSector;
    long long end = op.at + (long long)op.bytes.size();
    if (first >= end) return false;
    long long boundaries = (end - 1 - first) / kSector + 1;
    long long cut = first + (long long)coins.below((size_t)boundaries) * kSector;
    size_t head = (size_t)(cut - op.at);
    if (coins.heads(0.5)) {
        op.bytes.resize(head);
    } else {
        op.bytes.erase(0, head);
        // The offset moves with the dropped head, so the tail lands where it would have in the
        // whole write.
        op.at = cut;
    }
    return true;
}

}  // namespace

// A record is a text line of a word and five numbers, the last being the length of the raw bytes
// that follow it. Records read before a bad one stay in the log even when the result is false.
bool read_log(const std::string& path, Log* log) {
    log->calls.clear();
    log->changes.clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    bool whole = true;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        char word[16];
        long long a, b, c, d;
        unsigned long long length;
        Call call;
        if (sscanf(line, "%15s %lld %lld %lld %lld %llu", word, &a, &b, &c, &d, &length) != 6 ||
            !kind_of(word, &call.kind)) {
            whole = false;
            break;
        }
        std::string bytes(length, '\0');
        // Read by count and not by line, since the bytes may hold newlines or zeros.
        if (length > 0 && fread(&bytes[0], 1, length, f) != length) {
            whole = false;
            break;
        }
        call.fd = a;
        call.ino = b;
        switch (call.kind) {
            case Kind::Open:
                call.created = c != 0;
                call.truncated = d != 0;
                call.name = bytes;
                break;
            case Kind::Write:
                call.at = c;
                call.bytes = bytes;
                break;
            case Kind::Trunc:
                call.at = c;
                break;
            case Kind::Rename:
            case Kind::Link: {
                // Both names share the bytes, parted by a zero byte: "a", zero, "b" gives name "a"
                // and to "b".
                size_t nul = bytes.find('\0');
                call.name = bytes.substr(0, nul);
                call.to = nul == std::string::npos ? "" : bytes.substr(nul + 1);
                break;
            }
            case Kind::Unlink:
                call.name = bytes;
                break;
            case Kind::Out:
                call.at = a;
                call.fd = -1;
                call.bytes = bytes;
                break;
            default:
                break;
        }
        // Taken before the push, so the size is the index this call is about to get.
        if (changes_files(call.kind)) log->changes.push_back(log->calls.size());
        log->calls.push_back(std::move(call));
    }
    fclose(f);
    return whole;
}

void index_changes(Log* log) {
    log->changes.clear();
    for (size_t i = 0; i < log->calls.size(); i++) {
        if (changes_files(log->calls[i].kind)) log->changes.push_back(i);
    }
}

std::string said_before(const Log& log, size_t before, int stream) {
    std::string text;
    for (size_t i = 0; i < before && i < log.calls.size(); i++) {
        const Call& c = log.calls[i];
        if (c.kind == Kind::Out && (stream == 0 || c.at == stream)) text += c.bytes;
    }
    return text;
}

Files crash_image(const Files& before, const Log& log, const CutChoice& choice, bool everything,
                  std::string* problem) {
    Disk disk;
    for (const auto& f : before) {
        int id = (int)disk.inodes.size();
        disk.inodes.push_back({f.second, f.second, {}});
        disk.live_names[f.first] = id;
    }
    disk.durable_names = disk.live_names;
    // A cut counts changes, not calls, so it is turned into an index into calls. The call at that
    // index is not run; a cut past the last change runs the whole log.
    size_t stop = choice.cut < log.changes.size() ? log.changes[choice.cut] : log.calls.size();
    for (size_t i = 0; i < stop; i++) disk.run(log.calls[i]);
    if (problem != nullptr) *problem = disk.problem;

    Files image;
    if (everything) {
        for (const auto& n : disk.live_names) image[n.first] = disk.inodes[n.second].live;
        return image;
    }
    Coins coins(choice.seed);
    std::map<std::string, int> names = disk.durable_names;
    // Kept name changes go in the order of the run, since a later one may build on an earlier one.
    for (const NameOp& op : disk.pending_names) {
        if (coins.heads(choice.keep)) apply(names, op);
    }
    // Each reachable file's kept changes, in the order they will land.
    std::map<int, std::vector<DataOp>> landing;
    std::vector<std::pair<int, size_t>> writes;  // (inode, index in landing) of kept writes
    for (const auto& n : names) {
        int id = n.second;
        // Two links to one inode share one set of coins, so both names end up with the same bytes.
        if (landing.count(id)) continue;
        std::vector<DataOp>& kept = landing[id];
        for (const DataOp& op : disk.inodes[id].pending) {
            if (coins.heads(choice.keep)) kept.push_back(op);
        }
        if (choice.shuffle) {
            for (size_t i = kept.size(); i > 1; i--) std::swap(kept[i - 1], kept[coins.below(i)]);
        }
        // Indexed after the shuffle, so each pair points at the op's final place. A write of one
        // byte has no inside to split.
        for (size_t i = 0; i < kept.size(); i++) {
            if (!kept[i].truncate && kept[i].bytes.size() > 1) writes.push_back({id, i});
        }
    }
    if (choice.tear && !writes.empty()) {
        // Only writes that cross a sector boundary can tear; try a few.
        for (int tries = 0; tries < 8; tries++) {
            auto pick = writes[coins.below(writes.size())];
            if (tear(landing[pick.first][pick.second], coins)) break;
        }
    }
    for (const auto& n : names) {
        std::string bytes = disk.inodes[n.second].durable;
        for (const DataOp& op : landing[n.second]) apply(bytes, op);
        image[n.first] = bytes;
    }
    return image;
}

// Holds all the fields of the choice, enough to build the image again from the same log and files.
// "torn" tells that a tear was asked for; the image has none if no picked write crossed a
// boundary.
std::string describe(const CutChoice& choice) {
    char text[160];
    snprintf(text, sizeof text, "cut %zu seed %u keep %.3f%s%s", choice.cut, choice.seed,
             choice.keep, choice.shuffle ? " shuffled" : " in order", choice.tear ? " torn" : "");
    return text;
}

}  // namespace powercut
