// libFuzzer target: opens arbitrary bytes as an index file and walks, finds,
// inserts and deletes on it.  Input: byte 0 gives the number of operations,
// then two bytes per operation (what, argument), then the file image.
//
// A damaged file may end in store_fatal; the hook jumps back here instead of
// ending the process, and the cache is reset as a new process would have it.
// A file that passes the structural check before the operations must pass it
// after them too.
#include <fcntl.h>
#include <setjmp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/check.h"
#include "store/index.h"
#include "store/journal.h"
#include "store/store_io.h"

namespace {

constexpr int kMaxOperations = 48;
constexpr int kMaxWalkSteps = 300;

char g_path[64];
jmp_buf g_on_fatal;
IndexFile g_ix;
volatile int g_open = 0;
int g_sound = 0;  // the input passed the structural check

void jump_back(int32_t, int) {
    longjmp(g_on_fatal, 1);
}

void init_once() {
    if (g_path[0]) return;
    snprintf(g_path, sizeof g_path, "/tmp/kov_index_fuzz.%d.idx", (int)getpid());
    store_fatal_hook = jump_back;
    // The fatal messages would flood the fuzzer's output.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
}

// A fresh image has no change of its own cut short: the journal an earlier input's fatal
// error left goes with the image it belonged to.
void write_image(const uint8_t* data, size_t size) {
    char journal[4096];
    if (journal_path(g_path, journal, sizeof journal)) unlink(journal);
    FILE* f = fopen(g_path, "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}

// Short time keys for most arguments, long keys of 1..99 letters for the rest.
void key_for(uint8_t arg, IndexEntry* e) {
    char key[kKeyBufferSize];
    if (arg < 160) {
        snprintf(key, sizeof key, "16000%05u", (unsigned)arg * 7u);
    } else {
        int length = 1 + (arg * 13) % kMaxKeyLength;
        memset(key, 'a' + arg % 26, (size_t)length);
        key[length] = '\0';
    }
    index_entry_set(e, key, arg);
}

void walk(bool forwards, bool delete_each, bool reinsert) {
    IndexEntry e;
    for (int i = 0; i < kMaxWalkSteps; i++) {
        int r = forwards ? index_next(&e, &g_ix) : index_prev(&e, &g_ix);
        if (r != kIndexOk) return;
        if (!delete_each) continue;
        IndexEntry d = e;
        // On a sound index the key just returned can be deleted and put back.
        if (index_delete(&d, &g_ix) != kIndexOk && g_sound) abort();
        if (reinsert) {
            d.data_offset += 1;
            if (index_insert(&d, &g_ix) != kIndexOk && g_sound) abort();
        }
    }
}

void run_operation(uint8_t what, uint8_t arg) {
    IndexEntry e;
    switch (what % 12) {
        case 0:
            index_next(&e, &g_ix);
            break;
        case 1:
            index_prev(&e, &g_ix);
            break;
        case 2:
            index_first(&g_ix);
            break;
        case 3:
            index_last(&g_ix);
            break;
        case 4:
            key_for(arg, &e);
            index_find(&e, &g_ix);
            break;
        case 5:
        case 6:
            key_for(arg, &e);
            index_insert(&e, &g_ix);
            break;
        case 7:
            key_for(arg, &e);
            index_delete(&e, &g_ix);
            break;
        case 8:
            walk(arg & 1, false, false);
            break;
        case 9:
            index_first(&g_ix);
            walk(true, true, arg & 1);
            break;
        case 10:
            walk(true, true, false);
            break;
        default:
            g_open = 0;
            index_close(&g_ix);
            index_open(g_path, &g_ix, 0);
            g_open = 1;
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    init_once();
    if (size < 1) return 0;
    size_t count = data[0] % (kMaxOperations + 1);
    if (size < 1 + 2 * count) return 0;
    const uint8_t* ops = data + 1;
    write_image(data + 1 + 2 * count, size - 1 - 2 * count);

    static IndexCheckReport before, after;
    int sound = index_check(g_path, nullptr, 0, &before);
    g_sound = sound;
    int fatal = 0;
    // The handle is set before the root is read, so a fatal open still
    // leaves it here to be closed; otherwise every such input leaks a file.
    g_ix.handle = -1;
    if (setjmp(g_on_fatal) == 0) {
        index_open(g_path, &g_ix, 0);
        g_open = 1;
        for (size_t i = 0; i < count; i++) run_operation(ops[2 * i], ops[2 * i + 1]);
        g_open = 0;
        index_close(&g_ix);
    } else {
        fatal = 1;
        if (g_ix.handle >= 0) close(g_ix.handle);
        g_ix.handle = -1;
        g_open = 0;
    }
    store_cache_reset();
    // Operations on a sound index never meet a damaged node, nor leave one.
    if (sound && (fatal || !index_check(g_path, nullptr, 0, &after))) abort();
    return 0;
}
