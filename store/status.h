// What a store call that can fail without ending the process gives back: success, a refusal
// (its precondition did not hold, nothing was done), or a failure of the system call named in
// the comment of the call, with its errno.  The caller decides what the user hears and how the
// program ends; the store prints nothing for a status.
//
// The calls that still end the process on a failed transfer or a damaged node do so through
// store_fatal (store/fatal.h).
#pragma once

enum class StoreCode : signed char {
    kOk,
    kRefused,  // a precondition did not hold: nothing was done
    kFailed,   // a system call failed: `error` holds its errno
    // What recovery (store/recovery.h) and the journal's rollback (store/journal.h) meet;
    // nothing was changed for either.
    kUntrusted,   // a journal or pack record that was left does not verify
    kCannotTell,  // what was left cannot be looked at: `error` holds the errno of the look
};

struct [[nodiscard]] StoreStatus {
    StoreCode code = StoreCode::kOk;
    int error = 0;  // errno of the failed call; 0 unless kFailed or kCannotTell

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
inline StoreStatus store_untrusted() {
    return {StoreCode::kUntrusted, 0};
}
inline StoreStatus store_cannot_tell(int error) {
    return {StoreCode::kCannotTell, error};
}
