// What a store call gives back: one status type for the whole store, which the caller must look
// at.  The caller decides what the user hears and how the program ends; the store prints
// nothing and never ends the process.
//
//   CODE        MEANING
//   kOk         done
//   kRefused    a precondition did not hold: nothing was done (also an insertion refused as a
//               duplicate, or a key the index cannot hold)
//   kFailed     a system call failed: `error` holds its errno (the call is named in the
//               comment of the store call)
//   kNotFound   index_find, index_delete, index_repoint: no such key
//   kEnd        index_next, index_prev: no key left that way
//   kDamaged    the index cannot go on: a node or block that fails its checks, a short or
//               failed transfer of the index or its journal, an open or close that failed, or a
//               database the store will not touch as it stands.  `position` and `kind` are what
//               the suite's fatal line names; `sentence`, when not null, is the one sentence
//               that tells instead why the store will not touch the database (a journal or pack
//               that must be recovered first, a file that is not a regular file).  An index
//               that gave kDamaged once gives the same status for every later operation and
//               writes nothing more (store/index.h).
//   kUntrusted  recovery, rollback: a journal or pack record that was left does not verify
//   kCannotTell recovery, rollback: what was left cannot be looked at (`error` its errno)
//
// store_fault_line (store/fatal.h) is the one formatting of a kDamaged status, as every
// program prints it: "\n  <message> - Record Number <position>\n", or "\n  <sentence>\n".
#pragma once

#include <cstdint>

// Kinds of kDamaged, each with its fixed message (store/fatal.h).
constexpr int kFatalOpenClose = 0;  // "ERROR - CANNOT OPEN/CLOSE FILE"
constexpr int kFatalRead = 1;       // "ERROR WHILE READING FILE"
constexpr int kFatalWrite = 2;      // "ERROR WHILE WRITING FILE"

enum class StoreCode : signed char {
    kOk,
    kRefused,  // a precondition did not hold: nothing was done
    kFailed,   // a system call failed: `error` holds its errno
    // The index's own codes.
    kNotFound,  // no such key
    kEnd,       // no key left that way
    kDamaged,   // `position`, `kind` and perhaps `sentence` tell what failed
    // What recovery (store/recovery.h) and the journal's rollback (store/journal.h) meet;
    // nothing was changed for either.
    kUntrusted,   // a journal or pack record that was left does not verify
    kCannotTell,  // what was left cannot be looked at: `error` holds the errno of the look
};

struct [[nodiscard]] StoreStatus {
    StoreCode code = StoreCode::kOk;
    int error = 0;         // errno of the failed call; 0 unless kFailed or kCannotTell
    int32_t position = 0;  // kDamaged: the byte position of the index the fault is at
    int kind = 0;          // kDamaged: kFatalOpenClose, kFatalRead or kFatalWrite
    // kDamaged: the sentence of a database the store will not touch, or null.  It lies in the
    // store's static storage and stays until the store refuses again.
    const char* sentence = nullptr;

    bool ok() const { return code == StoreCode::kOk; }
};

inline StoreStatus store_ok() {
    return {};
}
inline StoreStatus store_refused() {
    return {StoreCode::kRefused, 0};
}
inline StoreStatus store_failed(int error) {
    return {StoreCode::kFailed, error};
}
inline StoreStatus store_not_found() {
    return {StoreCode::kNotFound, 0};
}
inline StoreStatus store_end() {
    return {StoreCode::kEnd, 0};
}
inline StoreStatus store_damaged(int32_t position, int kind) {
    return {StoreCode::kDamaged, 0, position, kind, nullptr};
}
// A database the store will not touch as it stands, told by `sentence`.
inline StoreStatus store_untouchable(const char* sentence) {
    return {StoreCode::kDamaged, 0, 0, kFatalOpenClose, sentence};
}
inline StoreStatus store_untrusted() {
    return {StoreCode::kUntrusted, 0};
}
inline StoreStatus store_cannot_tell(int error) {
    return {StoreCode::kCannotTell, error};
}
