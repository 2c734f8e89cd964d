// The standard descriptors and the reads and writes every descriptor of a
// run goes through.
#pragma once

#include <cstddef>

// Where the usage line's full path comes from; nullptr if it cannot be told.
const char *executable_path();

// Fills each standard descriptor that is closed with one that refuses all
// reads and writes, so that no file opened later takes its number and
// receives output or messages meant for a standard stream. Returns true if
// standard output was among them.
bool reserve_standard_descriptors();

// Writes all of `text`, retrying short and interrupted writes, and waiting
// where someone else made the descriptor non-blocking; false if it failed.
bool write_all(int descriptor, const char *text, std::size_t length);

// Reads up to `size` bytes as read() does, retrying as write_all does:
// the count read, 0 at end of input, -1 on a read error. On Windows `size`
// is at least 2, and text mode's translation is made here.
long read_some(int descriptor, char *buffer, std::size_t size);

// Whether the reads of `descriptor` ended at a Ctrl-Z with text after it,
// which text mode drops (Windows); always false elsewhere. Asked once the
// reads have given the end of input.
bool text_dropped_after_end(int descriptor);

// Closes a descriptor; false if the close reported a failure (such as a
// write-back that failed).
bool close_descriptor(int descriptor);
