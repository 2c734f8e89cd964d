// File-system services that differ between platforms: the executable's
// own path, the standard descriptors, what makes two names one file, and
// replacing a file by a new one written beside it.
#pragma once

#include <cstddef>

// Where the usage line's full path comes from; nullptr if it cannot be told.
const char *executable_path();

// Fills each standard descriptor that is closed with one that refuses all
// reads and writes, so that no file opened later takes its number and
// receives output or messages meant for a standard stream. Returns true if
// standard output was among them.
bool reserve_standard_descriptors();

// Opens `path` as open() does, except that a link in a sticky directory
// that anyone may write is followed only by its owner or when the
// directory's owner owns it (the system's link protection, whether or not
// the system enforces it), and that the check and the open cannot be told
// apart by someone swapping the name in between.
int open_protected(const char *path, int flags, unsigned mode = 0);

enum class file_kind { Regular, CharacterDevice, Other };

// What tells one file from another: two names or descriptors are the same
// file when their identities are equal.
struct file_identity {
    unsigned long long device;
    unsigned long long file;
    file_kind kind;
};

bool identify_path(const char *path, file_identity &identity);
bool identify_descriptor(int descriptor, file_identity &identity);
bool same_identity(const file_identity &first, const file_identity &second);

// A replacement is a new file written beside a target and put in its place
// only when it is complete. A run has at most one.
//
// open_replacement resolves `path` once, following symbolic links as the
// system's link protections allow, and holds on to the directory that
// contains the target from then on. The target must be a regular file that
// the caller may write, and, when `expected` is given, that file; without
// `expected` it may also not exist yet. The new file keeps the target's
// owner, group and mode where it can. From here until the replacement is
// installed or discarded, every signal that would end the process removes
// the new file first (a signal ignored before stays ignored), and a write
// cut off by a closed pipe or the file size limit fails instead of ending
// the process. Returns the new file's descriptor for writing, or -1.
int open_replacement(const char *path, const file_identity *expected);

// Makes the new file durable and renames it over the target, provided that
// the target is still the file it was when the replacement was opened (and
// still absent if it was absent). False on any failure; the new file is
// then still there for discard_replacement.
bool install_replacement();

// Removes the new file, if there is one. Safe to call from a signal handler
// and more than once; called before any failure message, so that a message
// that cannot be written leaves nothing behind.
void discard_replacement();
