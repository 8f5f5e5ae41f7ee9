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
};

struct [[nodiscard]] StoreStatus {
    StoreCode code = StoreCode::kOk;
    int error = 0;  // errno of the failed call; 0 unless kFailed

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
