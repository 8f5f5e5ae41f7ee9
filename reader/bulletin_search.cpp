// The search of the board (reader/bulletin_search.h).
//
// The pass follows the chain of records from offset 0: a header, then line_count lines each
// ended by a line feed, the next record just after.  The file is read kScanChunk bytes at a
// time into one buffer; a record is looked at once it lies whole in the buffer, and its title,
// author and text are folded there in place (the line count is read before, as folding could
// change its bytes).  A record larger than the buffer, and every record an entry points at
// past the point where the chain broke (a damaged file), are read on their own through the
// windowed reader instead, line by line.  No byte of the file is trusted: every field is
// bounded by the buffer and by the file's end.
#include "reader/bulletin_search.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "store/bulletin.h"
#include "store/data_file.h"
#include "store/layout.h"

namespace {

constexpr size_t kScanChunk = size_t{1} << 20;

// Upper-case letters of code page 437 with their lower-case partners.
constexpr unsigned char kCp437Pairs[][2] = {
    {0x80, 0x87},  // C cedilla
    {0x8E, 0x84},  // A diaeresis
    {0x8F, 0x86},  // A ring
    {0x90, 0x82},  // E acute
    {0x92, 0x91},  // AE
    {0x99, 0x94},  // O diaeresis
    {0x9A, 0x81},  // U diaeresis
    {0xA5, 0xA4},  // N tilde
};

struct FoldTable {
    unsigned char to[256];
    constexpr FoldTable() : to() {
        for (int i = 0; i < 256; i++) to[i] = static_cast<unsigned char>(i);
        for (int c = 'A'; c <= 'Z'; c++) to[c] = static_cast<unsigned char>(c - 'A' + 'a');
        for (const auto& pair : kCp437Pairs) to[pair[0]] = pair[1];
    }
};
constexpr FoldTable kFold;

void fold(char* text, size_t length) {
    unsigned char* p = reinterpret_cast<unsigned char*>(text);
    for (size_t i = 0; i < length; i++) p[i] = kFold.to[p[i]];
}

// What the search looks for, and what the pass has found so far.
struct Search {
    const char* phrase;  // folded
    size_t phrase_length;
    int fd;
    std::vector<int32_t> hit_offsets;  // ascending, as the chain goes
    int64_t chain_end;                 // the pass saw every record start below this
};

bool holds(const Search& s, const char* text, size_t length) {
    return memmem(text, length, s.phrase, s.phrase_length) != nullptr;
}

// A header field: up to its first NUL, or the whole field.
size_t field_length(const char* field, size_t size) {
    const void* nul = memchr(field, '\0', size);
    return nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : size;
}

// Folds the title and author fields of a header in place and looks for the phrase in them.
bool header_holds(const Search& s, char* header) {
    char* title = header + kBulletinTitleOffset;
    char* author = header + kBulletinAuthorOffset;
    size_t title_length = field_length(title, kBulletinTitleSize);
    size_t author_length = field_length(author, kBulletinAuthorSize);
    fold(title, title_length);
    fold(author, author_length);
    return holds(s, title, title_length) || holds(s, author, author_length);
}

int16_t line_count_of(const char* header) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(header);
    return static_cast<int16_t>(p[kBulletinLineCountOffset] |
                                (p[kBulletinLineCountOffset + 1] << 8));
}

// --- One record on its own, through the windowed reader ---

BulletinReader lone_reader;  // static: its window is too large for the stack

// Whether the record at `offset` holds the phrase; *end is where it ends (the file's end when
// it is cut short or cannot be read).
bool lone_record_holds(const Search& s, int64_t offset, int64_t* end) {
    *end = INT64_MAX;
    int fd = dup(s.fd);
    if (fd < 0) return false;
    bulletin_reader_attach(&lone_reader, fd);
    BulletinHeader h;
    bool found = false;
    if (offset >= 0 && offset <= INT32_MAX &&
        bulletin_reader_header(&lone_reader, static_cast<int32_t>(offset), &h).ok()) {
        char title[kBulletinTitleSize + 1];
        char author[kBulletinAuthorSize + 1];
        bulletin_get_title(&h, title, sizeof title);
        bulletin_get_author(&h, author, sizeof author);
        fold(title, strlen(title));
        fold(author, strlen(author));
        found = holds(s, title, strlen(title)) || holds(s, author, strlen(author));
        char line[kBulletinLineBufferSize];
        for (int i = 0; i < h.line_count;) {
            int n = bulletin_reader_line(&lone_reader, line, sizeof line);
            if (n <= 0) break;
            fold(line, static_cast<size_t>(n));
            found = found || holds(s, line, static_cast<size_t>(n));
            if (line[n - 1] == kBulletinLineEnd) i++;
        }
        if (lone_reader.read_error == 0) *end = lone_reader.position;
    }
    bulletin_reader_close(&lone_reader);
    return found;
}

// --- The pass over the chain ---

struct ScanBuffer {
    std::vector<char> bytes;
    int64_t base = 0;   // file offset of bytes[0]
    size_t length = 0;  // bytes valid
    bool at_eof = false;
};

// Keeps the bytes from file offset `from` on and reads after them until the buffer is full
// or the file ends.
void refill(const Search& s, ScanBuffer* b, int64_t from) {
    size_t keep = static_cast<size_t>(b->base + static_cast<int64_t>(b->length) - from);
    memmove(b->bytes.data(), b->bytes.data() + (from - b->base), keep);
    b->base = from;
    b->length = keep;
    while (b->length < b->bytes.size() && !b->at_eof) {
        ssize_t n = pread(s.fd, b->bytes.data() + b->length, b->bytes.size() - b->length,
                          b->base + static_cast<int64_t>(b->length));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            b->at_eof = true;  // a read that fails ends the pass; the rest is read on its own
            break;
        }
        b->length += static_cast<size_t>(n);
    }
}

// The end of the record's text within the buffer, after `lines` line feeds from `text`, or
// nullptr when the buffer ends first.
char* text_end(char* text, char* limit, int lines) {
    for (int i = 0; i < lines; i++) {
        char* lf =
            static_cast<char*>(memchr(text, kBulletinLineEnd, static_cast<size_t>(limit - text)));
        if (lf == nullptr) return nullptr;
        text = lf + 1;
    }
    return text;
}

// Looks at the record at `at`; returns where the next one starts, or -1 when the chain ends
// here.  The record lies whole in the buffer or is read on its own.
int64_t scan_record(Search* s, ScanBuffer* b, int64_t at) {
    if (at + kBulletinHeaderSize > b->base + static_cast<int64_t>(b->length) && !b->at_eof) {
        refill(*s, b, at);
    }
    char* header = b->bytes.data() + (at - b->base);
    char* limit = b->bytes.data() + b->length;
    if (limit - header < kBulletinHeaderSize) return -1;
    int lines = line_count_of(header);
    if (lines < 0) return -1;
    char* text = header + kBulletinHeaderSize;
    char* end = text_end(text, limit, lines);
    if (end == nullptr && !b->at_eof && at != b->base) {
        refill(*s, b, at);
        return at;  // again, from the start of the buffer
    }
    if (end == nullptr && !b->at_eof) {  // larger than the whole buffer
        int64_t lone_end;
        if (lone_record_holds(*s, at, &lone_end))
            s->hit_offsets.push_back(static_cast<int32_t>(at));
        b->length = 0;
        b->base = lone_end;
        return lone_end == INT64_MAX ? -1 : lone_end;
    }
    bool cut_short = end == nullptr;  // the file ends inside its text: what there is counts
    if (cut_short) end = limit;
    fold(text, static_cast<size_t>(end - text));
    if (header_holds(*s, header) || holds(*s, text, static_cast<size_t>(end - text))) {
        s->hit_offsets.push_back(static_cast<int32_t>(at));
    }
    return cut_short ? -1 : b->base + (end - b->bytes.data());
}

void scan_chain(Search* s) {
    ScanBuffer b;
    b.bytes.resize(kScanChunk);
    int64_t at = 0;
    for (;;) {
        if (at > INT32_MAX) break;  // no entry can point further
        int64_t next = scan_record(s, &b, at);
        if (next < 0) break;
        if (next == at) continue;  // refilled
        at = next;
        if (at == b.base + static_cast<int64_t>(b.length) && b.at_eof) break;
    }
    s->chain_end = at;
}

bool entry_holds(const Search& s, int32_t offset) {
    if (offset < s.chain_end) {
        return std::binary_search(s.hit_offsets.begin(), s.hit_offsets.end(), offset);
    }
    int64_t end;
    return lone_record_holds(s, offset, &end);
}

}  // namespace

void search_fold(char* text, size_t length) {
    fold(text, length);
}

int search_hits_hold(const SearchHits& hits, const char* key) {
    // The keys are newest first: descending in the index's (strcmp's) order.
    return std::binary_search(hits.keys.rbegin(), hits.keys.rend(), std::string(key)) ? 1 : 0;
}

void search_board(IndexFile* ix, int data_fd, const char* folded_phrase, SearchHits* hits) {
    hits->keys.clear();
    Search s = {folded_phrase, strlen(folded_phrase), data_fd, {}, 0};
    if (s.phrase_length == 0 || data_fd < 0) return;
    scan_chain(&s);
    IndexEntry entry;
    index_last(ix);
    while (index_prev(&entry, ix) == kIndexOk) {
        if (entry_holds(s, entry.data_offset)) hits->keys.emplace_back(entry.key);
    }
}
