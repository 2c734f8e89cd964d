// What the Windows files of this module share among themselves: names as
// the system's wide calls take them, the system's reasons as errno values,
// identities read from handles, the lock that runs writing one file take,
// and the bookkeeping of the new file that a signal removes. Nothing
// outside files/ includes it.
#pragma once

#include <windows.h>

#include "files/files.hpp"
#include "files/lock.hpp"

// Room for a path in UTF-16: a name of PLACE_NAME_SIZE bytes has at most
// that many units, and made a full path, the current directory before it;
// no path the system takes is longer than 32,767 units.
inline constexpr DWORD WIDE_PATH_SIZE = 32768 + 8;

// Asks for no access at all: enough to query a file, and never refused
// because someone else has the file open.
inline constexpr DWORD QUERY_ONLY = 0;
inline constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// `path`, in UTF-8 as the command line gave it, as the wide calls take it:
// in UTF-16 (a lone surrogate kept), and made a full path that starts
// "\\?\" when it is too long for the calls without it. False, with errno
// set, when it is not UTF-8 or does not fit.
bool wide_path(const char *path, wchar_t *wide, DWORD size);

// The errno value that tells the reason `error`, a GetLastError() code,
// as the run-time's own calls tell it, but with the reasons it folds
// together told apart where the C library has words for them.
int errno_of(DWORD error);

// errno set from GetLastError(); false, for a caller's return.
bool fail_with_last_error();

// A handle for querying the file at `wide` (from wide_path), following
// links; directories open too. INVALID_HANDLE_VALUE if there is none.
HANDLE open_for_query(const wchar_t *wide);

// The identity of what `file` has open; false if it cannot be told.
bool query_identity(HANDLE file, file_identity &identity);

// Takes the lock that runs writing one file wait for, on a byte range past
// the end of any file, so that readers are never refused; held until the
// handle closes. Waits until `deadline` (GetTickCount64 milliseconds) for
// another run's lock, then fails with LOCK_HELD (lock_windows.cpp).
file_failure lock_handle(HANDLE file, ULONGLONG deadline);
ULONGLONG deadline_after(int seconds);

// The identity of the file that `path` (UTF-8) or `wide` (from wide_path)
// names now; false when it names none that can be told.
bool identify_path(const char *path, file_identity &identity);
bool identify_wide(const wchar_t *wide, file_identity &identity);

// The run-time descriptor, in text mode with `flags`, for `file`, which is
// closed when the run-time has no descriptor left (open_windows.cpp).
file_failure descriptor_for(HANDLE file, int flags, int &descriptor);

// Forgets what the text-mode reads of `descriptor` carried over (a CR, the
// end at a Ctrl-Z), when it reads from its start again (io_windows.cpp).
void forget_text_reads(int descriptor);

// The handle behind a run-time descriptor, or INVALID_HANDLE_VALUE.
HANDLE handle_of(int descriptor);

// The names of temporary files: a prefix and TEMPORARY_SUFFIX_LENGTH
// characters of one case only, as names compare without regard to case,
// the `attempt`th try of the run's random names, and a NUL
// (paths_windows.cpp).
inline constexpr std::size_t TEMPORARY_SUFFIX_LENGTH = 12;
inline constexpr int TEMPORARY_NAME_ATTEMPTS = 100;
void fill_wide_temporary_suffix(wchar_t *suffix, int attempt);

// The spool held in memory, when a run has one: its descriptor only holds
// a number, and writes to it go to memory (spool_windows.cpp).
bool is_memory_spool(int descriptor);
bool append_to_memory_spool(const char *text, std::size_t length);
