// Small helpers for the store's tests: a scratch directory, whole-file reads,
// hand-built index files, and running a piece of code in a child process to
// see its standard output and exit code (a program's end on a fault exits).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "store/layout.h"

namespace store_test {

// A folder that cannot be made stops the test run: a recursive removal must never be pointed
// at a shared directory in its place.
inline std::string make_scratch_dir() {
    char templ[] = "/tmp/kov_store_test.XXXXXX";
    const char* dir = mkdtemp(templ);
    if (!dir) {
        perror("mkdtemp");
        abort();
    }
    return std::string(dir);
}

inline void remove_scratch_dir(const std::string& dir) {
    std::string command = "rm -rf '" + dir + "'";
    if (system(command.c_str()) != 0) perror("rm");
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    int c;
    while ((c = getc(f)) != EOF) bytes.push_back((uint8_t)c);
    fclose(f);
    return bytes;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// One stored entry for a hand-built node.
struct RawEntry {
    int32_t child;
    int32_t data_offset;
    std::string key;
};

// Builds the 1024 bytes of a node; the entry area beyond `used` is zero.
inline std::vector<uint8_t> raw_node(int32_t node_pos, int32_t left_child,
                                     const std::vector<RawEntry>& entries) {
    std::vector<uint8_t> node(kNodeSize, 0);
    int used = 0;
    for (const RawEntry& e : entries) {
        uint8_t* at = node.data() + kNodeEntriesOffset + used;
        put_le32(at + kEntryChildOffset, e.child);
        put_le32(at + kEntryDataOffset, e.data_offset);
        memcpy(at + kEntryKeyOffset, e.key.c_str(), e.key.size() + 1);
        used += (int)e.key.size() + kEntryOverhead;
    }
    put_le32(node.data() + kNodePosOffset, node_pos);
    put_le16(node.data() + kNodeUsedOffset, (int16_t)used);
    put_le32(node.data() + kNodeLeftChildOffset, left_child);
    return node;
}

// Builds an index file: the root (with free_head and height), then the other nodes.
inline std::vector<uint8_t> raw_index(const std::vector<uint8_t>& root, int32_t free_head,
                                      int16_t height,
                                      const std::vector<std::vector<uint8_t>>& nodes) {
    std::vector<uint8_t> file(root);
    file.resize(kRootBlockSize, 0);
    put_le32(file.data() + kFreeHeadOffset, free_head);
    put_le16(file.data() + kHeightOffset, height);
    for (const auto& n : nodes) file.insert(file.end(), n.begin(), n.end());
    return file;
}

inline int32_t le32_at(const std::vector<uint8_t>& bytes, size_t at) {
    return get_le32(bytes.data() + at);
}

inline int16_t le16_at(const std::vector<uint8_t>& bytes, size_t at) {
    return get_le16(bytes.data() + at);
}

struct ChildResult {
    int exit_code;  // -1 when the child did not exit normally
    std::string out;
};

// Runs `body` in a child process with standard output captured.
inline ChildResult run_in_child(const std::function<void()>& body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {-1, "pipe failed"};
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[1]);
        body();
        fflush(stdout);
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string out;
    char buffer[256];
    ssize_t got;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, (size_t)got);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace store_test
