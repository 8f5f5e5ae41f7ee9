// libFuzzer target: arbitrary bytes as kov_addp's import file.  The run must
// end normally and store exactly the bulletins a plain reading of the format
// gives (text mode, 79 characters of a line, separators, comments, the last
// line without its newline), each record byte for byte, one index entry per
// bulletin in the order of the file, and a database the check walk passes.
// fuzz-libs: kov_import kov_store
#include <cstring>

#include "base/clock.h"
#include "fuzz/fuzz_support.h"
#include "import/import.h"
#include "store/check.h"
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

// The file in text mode: CR LF is one newline, 0x1A ends it.
std::vector<std::string> model_lines(const uint8_t* data, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0x1A) break;
        if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') continue;
        text += (char)data[i];
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        size_t end = lf == std::string::npos ? text.size() : lf;
        std::string line = text.substr(start, end - start).substr(0, kImportLineChars);
        lines.push_back(line.substr(0, strlen(line.c_str())));  // a NUL ends the text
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
    run_import();
    if (import_collected_lines() != 0) abort();

    std::vector<ModelBulletin> expected = model_import(data, size);
    std::string want;
    for (const ModelBulletin& b : expected) want += record_of(b);
    if (fuzz::read_file(import_state.data_file_name) != want) abort();
    IndexFile ix;
    if (!index_open(import_state.index_file_name.c_str(), &ix, 0).ok()) abort();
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
