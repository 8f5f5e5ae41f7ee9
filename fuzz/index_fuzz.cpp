// libFuzzer target: opens arbitrary bytes as an index file and walks, finds,
// inserts and deletes on it.  Input: byte 0 gives the number of operations,
// then two bytes per operation (what, argument), then the file image.
//
// A damaged file may give kDamaged: the operations stop there, as a program would, and every
// later operation on the index must give the same fault without a transfer.  The index is
// closed (it writes nothing then) and the cache reset as a new process would have it.  A file
// that passes the structural check before the operations must pass it after them too, and
// never give kDamaged.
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
IndexFile g_ix;
int g_sound = 0;      // the input passed the structural check
StoreStatus g_fault;  // the first kDamaged an operation gave

void init_once() {
    if (g_path[0]) return;
    snprintf(g_path, sizeof g_path, "/tmp/kov_index_fuzz.%d.idx", (int)getpid());
}

// Notes a fault; true while none was met.
bool went_on(const StoreStatus& status) {
    if (status.code == StoreCode::kDamaged && g_fault.ok()) g_fault = status;
    return g_fault.ok();
}

// A fresh image has no change of its own cut short: the journal an earlier input's fault
// left goes with the image it belonged to.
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
        StoreStatus r = forwards ? index_next(&e, &g_ix) : index_prev(&e, &g_ix);
        if (!went_on(r) || !r.ok()) return;
        if (!delete_each) continue;
        IndexEntry d = e;
        // On a sound index the key just returned can be deleted and put back.
        StoreStatus deleted = index_delete(&d, &g_ix);
        if (!went_on(deleted)) return;
        if (!deleted.ok() && g_sound) abort();
        if (reinsert) {
            d.data_offset += 1;
            StoreStatus inserted = index_insert(&d, &g_ix);
            if (!went_on(inserted)) return;
            if (!inserted.ok() && g_sound) abort();
        }
    }
}

void run_operation(uint8_t what, uint8_t arg) {
    IndexEntry e;
    switch (what % 12) {
        case 0:
            went_on(index_next(&e, &g_ix));
            break;
        case 1:
            went_on(index_prev(&e, &g_ix));
            break;
        case 2:
            went_on(index_first(&g_ix));
            break;
        case 3:
            went_on(index_last(&g_ix));
            break;
        case 4:
            key_for(arg, &e);
            went_on(index_find(&e, &g_ix));
            break;
        case 5:
        case 6:
            key_for(arg, &e);
            went_on(index_insert(&e, &g_ix));
            break;
        case 7:
            key_for(arg, &e);
            went_on(index_delete(&e, &g_ix));
            break;
        case 8:
            walk(arg & 1, false, false);
            break;
        case 9:
            if (went_on(index_first(&g_ix))) walk(true, true, arg & 1);
            break;
        case 10:
            walk(true, true, false);
            break;
        default:
            if (went_on(index_close(&g_ix))) went_on(index_open(g_path, &g_ix, 0));
            break;
    }
}

// A faulted index gives its fault again for every operation, without a transfer.
void check_the_fault_stays() {
    IndexEntry e;
    index_entry_set(&e, "1600000000", 0);
    uint64_t transfers = store_stats.node_reads + store_stats.node_writes;
    for (StoreStatus again : {index_next(&e, &g_ix), index_find(&e, &g_ix), index_insert(&e, &g_ix),
                              index_commit(&g_ix)}) {
        if (again.code != StoreCode::kDamaged || again.position != g_fault.position ||
            again.kind != g_fault.kind) {
            abort();
        }
    }
    if (store_stats.node_reads + store_stats.node_writes != transfers) abort();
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
    g_fault = store_ok();
    // An open that fails leaves nothing open.
    if (went_on(index_open(g_path, &g_ix, 0))) {
        for (size_t i = 0; i < count && g_fault.ok(); i++) {
            run_operation(ops[2 * i], ops[2 * i + 1]);
        }
        if (!g_fault.ok()) check_the_fault_stays();
        // The close of a faulted index writes nothing and closes the descriptor.
        StoreStatus closed = index_close(&g_ix);
        if (!g_fault.ok() && closed.code != StoreCode::kDamaged) abort();
        went_on(closed);
    }
    if (g_ix.handle >= 0) abort();  // every input leaves its file closed
    store_cache_reset();
    // Operations on a sound index never meet a damaged node, nor leave one.
    if (sound && (!g_fault.ok() || !index_check(g_path, nullptr, 0, &after))) abort();
    return 0;
}
