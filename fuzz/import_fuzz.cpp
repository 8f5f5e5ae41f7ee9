// libFuzzer target: arbitrary bytes as kov_addp's import file.  The run must
// end normally and store exactly the bulletins a plain reading of the format
// gives (text mode, 79 characters of a line, separators, comments, the last
// line without its newline, the file's charset found by its first line with a
// byte from 0x80 up and UTF-8 stored as code page 437), each record byte for
// byte, one index entry per bulletin in the order of the file, and a database
// the check walk passes.
// fuzz-libs: kov_import kov_store
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/charset.h"
#include "base/clock.h"
#include "fuzz/fuzz_support.h"
#include "import/import.h"
#include "store/check.h"
#include "store/fatal.h"
#include "store/store_io.h"
#include "tests/support/test_env.h"

FUZZ_DEFINE_ESCAPE();

namespace {

constexpr time_t kNow = 1700000000;

struct ModelBulletin {
    std::string title;
    std::vector<std::string> lines;
};

time_t fixed_now() {
    return kNow;
}

bool has_high_byte(const std::string& s) {
    for (char c : s) {
        if ((unsigned char)c >= 0x80) return true;
    }
    return false;
}

// Well-formed UTF-8, by the code points the sequences spell.
bool is_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char lead = (unsigned char)s[i];
        size_t n = lead < 0x80                    ? 1
                   : lead >= 0xC2 && lead <= 0xDF ? 2
                   : lead >= 0xE0 && lead <= 0xEF ? 3
                   : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                  : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
        for (size_t k = 1; k < n; k++) {
            unsigned char c = (unsigned char)s[i + k];
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        const uint32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < lowest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// A UTF-8 line in code page 437: '?' for what it lacks and for a broken or cut sequence.
std::string utf8_to_cp437(const std::string& s) {
    Utf8Decoder decoder = {};
    std::string out;
    for (char c : s) {
        uint8_t keys[2];
        int n = utf8_decode(&decoder, (uint8_t)c, keys);
        out.append((const char*)keys, (size_t)n);
    }
    if (decoder.needed > 0) out += (char)kNoCp437Character;
    return out;
}

// The file in text mode: CR LF is one newline, 0x1A ends it.  A line keeps its first
// kImportLineReadBytes bytes up to a NUL; in a UTF-8 file they are decoded, then the first
// 79 characters count.
std::vector<std::string> model_lines(const uint8_t* data, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0x1A) break;
        if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') continue;
        text += (char)data[i];
    }
    std::vector<std::string> lines;
    ImportCharset charset = ImportCharset::kAuto;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        size_t end = lf == std::string::npos ? text.size() : lf;
        std::string line = text.substr(start, end - start).substr(0, kImportLineReadBytes);
        line = line.substr(0, strlen(line.c_str()));  // a NUL ends the text
        if (has_high_byte(line)) {
            if (charset == ImportCharset::kAuto) {
                charset = is_utf8(line) ? ImportCharset::kUtf8 : ImportCharset::kCp437;
            }
            if (charset == ImportCharset::kUtf8) line = utf8_to_cp437(line);
        }
        lines.push_back(line.substr(0, kImportLineChars));
        start = end + 1;
    }
    return lines;
}

std::vector<ModelBulletin> model_import(const uint8_t* data, size_t size) {
    std::vector<ModelBulletin> out;
    bool started = false;
    ModelBulletin current;
    for (const std::string& line : model_lines(data, size)) {
        bool separator = line.compare(0, 3, "\\\\\\") == 0;
        if (!started) {
            if (separator) current.title = line.substr(3);
            started = separator;
            continue;
        }
        if (separator) {
            out.push_back(current);
            current = ModelBulletin();
            current.title = line.substr(3);
        } else if (line.empty() || line[0] != ';') {
            current.lines.push_back(line);
        }
    }
    if (started && !current.lines.empty()) out.push_back(current);
    return out;
}

std::string record_of(const ModelBulletin& b) {
    uint8_t header[kBulletinHeaderSize] = {};
    put_le16(header, (int16_t)b.lines.size());
    memcpy(header + kBulletinTitleOffset, b.title.data(),
           std::min(b.title.size(), (size_t)kBulletinTitleSize));
    std::string bytes((const char*)header, sizeof header);
    for (const std::string& line : b.lines) bytes += line + "\n";
    return bytes;
}

// An import that ended well left no index to open: says what the open met and whether the
// file is there, so that a finding that does not replay alone can still be told.
[[noreturn]] void lost_index(const StoreStatus& opened) {
    char line[512];
    store_fault_line(opened, "\n", line, sizeof line);
    struct stat st;
    int there = stat(import_state.index_file_name.c_str(), &st);
    fprintf(stderr,
            "import_fuzz: the index cannot be opened after the import: code %d, errno %d%s"
            "the index %s (stat errno %d)\n",
            (int)opened.code, opened.error, line, there == 0 ? "is there" : "is not there",
            there == 0 ? 0 : errno);
    abort();
}

}  // namespace

// Every file given here can be opened: a usage exit is a finding.
void usage_exit(const char*, ...) {
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool set_up = false;
    if (!set_up) {
        set_up = true;
        fuzz::quiet_stdout();
        // A damaged index ends the program through its exit, which the fuzzer takes for a finding.
        kovtest::fake_env().now = fixed_now;
        import_state.input_file_name = fuzz::scratch_file("news.txt");
        import_state.data_file_name = fuzz::scratch_file("KOV.dat");
        import_state.index_file_name = fuzz::scratch_file("KOV.idx");
        import_state.prefix = "KOV";
    }
    unlink(import_state.data_file_name.c_str());
    unlink(import_state.index_file_name.c_str());
    fuzz::write_file(import_state.input_file_name, data, size);
    import_state.charset = ImportCharset::kAuto;  // the file names its own set
    run_import();
    if (import_collected_lines() != 0) abort();

    std::vector<ModelBulletin> expected = model_import(data, size);
    std::string want;
    for (const ModelBulletin& b : expected) want += record_of(b);
    if (fuzz::read_file(import_state.data_file_name) != want) abort();
    IndexFile ix;
    StoreStatus opened = index_open(import_state.index_file_name.c_str(), &ix, 0);
    if (!opened.ok()) lost_index(opened);
    IndexEntry entry;
    size_t n = 0;
    int32_t offset = 0;
    while (index_next(&entry, &ix).ok()) {
        if (n >= expected.size() || entry.data_offset != offset) abort();
        offset += (int32_t)record_of(expected[n]).size();
        n++;
    }
    if (!index_close(&ix).ok()) abort();
    if (n != expected.size()) abort();
    static IndexCheckReport report;
    if (!index_check(import_state.index_file_name.c_str(), import_state.data_file_name.c_str(), 0,
                     &report)) {
        abort();
    }
    return 0;
}
