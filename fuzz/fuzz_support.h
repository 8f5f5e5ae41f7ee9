// Helpers the libFuzzer targets share: scratch files on a memory file system
// (so that the store's syncs cost nothing), a quiet standard output, and a
// way back from the programs' usage exits.  A program's usage_exit jumps back
// to the target through fuzz_escape; the target then resets the program-wide
// state it used, as a fresh process would have it.  (The store ends nothing:
// its faults come back as statuses, store/status.h.)
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// Removes the scratch folders of targets whose process is gone: a target ended by
// libFuzzer's time limit leaves its folder behind, and nothing else would remove it.
inline void remove_stale_scratch(const char* base) {
    DIR* dir = opendir(base);
    if (!dir) return;
    while (struct dirent* e = readdir(dir)) {
        int pid = 0;
        char tail = 0;
        if (sscanf(e->d_name, "kov_fuzz.%d%c", &pid, &tail) != 1 || pid <= 0) continue;
        if (pid == (int)getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        char path[512];
        snprintf(path, sizeof path, "%s/%s", base, e->d_name);
        if (DIR* old = opendir(path)) {
            while (struct dirent* f = readdir(old)) {
                if (f->d_name[0] == '.') continue;
                char file[1024];
                snprintf(file, sizeof file, "%s/%s", path, f->d_name);
                unlink(file);
            }
            closedir(old);
        }
        rmdir(path);
    }
    closedir(dir);
}

// Where the targets' scratch files go: the folder fuzz/run names in KOV_FUZZ_SCRATCH
// (which it removes when the targets have run), else a memory file system when there
// is one.  Each process works in a folder of its own, named by its pid.
inline std::string scratch_dir() {
    static std::string dir;
    if (!dir.empty()) return dir;
    const char* named = getenv("KOV_FUZZ_SCRATCH");
    const char* base = named && *named                 ? named
                       : access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                       : "/tmp";
    remove_stale_scratch(base);
    char path[256];
    snprintf(path, sizeof path, "%s/kov_fuzz.%d", base, (int)getpid());
    mkdir(path, 0700);
    dir = path;
    return dir;
}

inline std::string scratch_file(const char* name) {
    return scratch_dir() + "/" + name;
}

inline void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    if (fclose(f) != 0) abort();
}

inline std::string read_file(const std::string& path) {
    std::string bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    fclose(f);
    return bytes;
}

// The programs' messages would flood the fuzzer's own output.
inline void quiet_stdout() {
    static bool done = false;
    if (done) return;
    done = true;
    fflush(stdout);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
}

// The jump target of the usage exits; armed by the target around each run.
extern jmp_buf escape;
extern int escape_armed;

// A usage exit outside an armed run is a finding in itself.
[[noreturn]] inline void escape_now() {
    if (!escape_armed) abort();
    escape_armed = 0;
    longjmp(escape, 1);
}

}  // namespace fuzz

// A usage exit for a target: formats the message as the real exits do (so the text that
// reaches it passes through the formatting too), then escapes the run.
#define FUZZ_DEFINE_FORMATTING_USAGE_EXIT()               \
    void usage_exit(const char* format, ...) {            \
        char message[512];                                \
        va_list args;                                     \
        va_start(args, format);                           \
        vsnprintf(message, sizeof message, format, args); \
        va_end(args);                                     \
        fuzz::escape_now();                               \
    }

// Defines the jump target once per target.
#define FUZZ_DEFINE_ESCAPE() \
    jmp_buf fuzz::escape;    \
    int fuzz::escape_armed = 0
