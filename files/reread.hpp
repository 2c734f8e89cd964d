// Reading a template a second time: what tells that it is still the file
// that was read the first time, and moving back to its start.
#pragma once

// A file's size and its modification and change times: a write, a
// truncate or a change of attributes alters at least one of them.
struct file_version {
    long long size;
    long long modified_seconds;
    long modified_nanoseconds;
    long long changed_seconds;
    long changed_nanoseconds;
};

// The version of the regular file that `descriptor` has open; false when
// it has something else open, which cannot be read again from its start.
bool version_of_regular(int descriptor, file_version &version);

// True when both versions are the same.
inline bool same_version(const file_version &first, const file_version &second)
{
    return first.size == second.size && first.modified_seconds == second.modified_seconds &&
           first.modified_nanoseconds == second.modified_nanoseconds &&
           first.changed_seconds == second.changed_seconds && first.changed_nanoseconds == second.changed_nanoseconds;
}

// Moves `descriptor` back to its file's first byte; false if it could not.
bool rewind_descriptor(int descriptor);

// Reads up to `size` bytes from the first byte of the regular file that
// `descriptor` has open, leaving where it reads next as it was: the count
// read (0 for an empty file, and for a read that failed, which the next
// read tells), or -1 where that cannot be done (another kind of file, or
// Windows, whose text-mode reads cannot), and the caller reads and rewinds
// instead.
long peek_at_start(int descriptor, char *buffer, unsigned long size);
