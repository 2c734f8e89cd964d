// What an operation on a file gives back: nothing when it succeeded, else
// what failed it, either the system's error or the tool's own reason where
// the tool refused by itself, and exactly one of them. Every operation of
// this module that can fail returns one where it happens, so that no
// caller has to clear errno before a call and decode it after.
#pragma once

#include <cstring>

struct file_failure {
    // An errno value; 0 when the tool refused by itself or nothing failed.
    int system_error;
    // The tool's own reason, one of the texts below; nullptr when the
    // system refused or nothing failed.
    const char *own_reason;
};

inline constexpr file_failure NO_FAILURE{0, nullptr};

// More of the module's own reasons: a name that led to another file when
// the run opened it than when it was resolved; a lock that another process
// held for longer than a run waits; a FIFO of someone else's, which could
// keep the run waiting for as long as they like; the file a run decided on
// no longer under its name.
inline constexpr char NAME_CHANGED[] = "its name led to another file when looked at again";
inline constexpr char LOCK_HELD[] = "another process holds its lock";
inline constexpr char FIFO_OF_ANOTHER_USER[] = "it is another user's FIFO, which could keep the run waiting";
inline constexpr char ANOTHER_FILE_IN_ITS_PLACE[] = "another file took its place meanwhile";

inline file_failure system_failure(int error)
{
    return {error, nullptr};
}

inline file_failure own_failure(const char *reason)
{
    return {0, reason};
}

inline bool failed(const file_failure &failure)
{
    return failure.system_error != 0 || failure.own_reason != nullptr;
}

// The text that ends a message about the failure; nullptr for none.
inline const char *failure_reason(const file_failure &failure)
{
    if (failure.own_reason != nullptr)
        return failure.own_reason;
    return failure.system_error != 0 ? std::strerror(failure.system_error) : nullptr;
}
