// The file-system services the front end needs beyond open, read and write,
// kept apart so that each platform can supply its own.
#pragma once

#include <cstddef>

// The full path of the running executable, or nullptr if the system does
// not tell.
const char *executable_path();

// Makes sure descriptors 0, 1 and 2 are open, so that no file opened later
// takes their place; tells whether standard output was closed.
bool reserve_standard_descriptors();

// True when both paths name one existing file (through a symbolic link or a
// hard link, too).
bool same_file(const char *first, const char *second);

// Creates an empty file for writing beside the file that `path` resolves to,
// with that file's permission bits, and puts its path in `temporary_path`
// (of `size` bytes) and the resolved target in `target_path`. Returns the
// descriptor, or -1.
int create_replacement(const char *path, char *temporary_path, char *target_path, std::size_t size);

// Puts the finished replacement in the place of the target; false on failure.
bool install_replacement(int descriptor, const char *temporary_path, const char *target_path);
