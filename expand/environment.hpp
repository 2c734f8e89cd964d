// The environment call the lookup is written against: on Windows the
// system's own, elsewhere a layer that keeps the same contract.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <cstddef>

// Copies the value of the variable `name` and its NUL into `buffer` when the
// variable is set and the value with its NUL fits in `size` bytes, and
// returns the value's length. When the value does not fit it returns the
// size it needs, NUL included, and when the variable is not set it returns
// 0; in both cases `buffer` is left as it was. A name that is empty or holds
// "=" is never set.
unsigned long GetEnvironmentVariableA(const char *name, char *buffer, unsigned long size);

// The same answer without the copy: the value of the variable whose name is
// the `length` bytes at `name`, and the value's length; nullptr when the
// variable is not set. The value may be read NAME_READ_WIDTH bytes far,
// whatever its length, and stays valid until the next lookup.
const char *find_variable(const char *name, std::size_t length, std::size_t &value_length);

// The same for a name that NAME_READ_WIDTH bytes can be read from, as the
// scanner's names in the middle of a block can: short names are then read,
// hashed and compared in two fixed words, with no decision on their length.
const char *find_variable_in_place(const char *name, std::size_t length, std::size_t &value_length);
#endif

#include "expand/expand.hpp"

// How many bytes from its start a name handed to the in-place lookups may
// be read; a value they give may be read as far, whatever its length.
inline constexpr std::size_t NAME_READ_WIDTH = 16;

// resolve_placeholder for a name that NAME_READ_WIDTH bytes can be read
// from. Its text, too, may be read NAME_READ_WIDTH bytes, so that a short
// one is copied in one fixed move.
replacement resolve_placeholder_in_place(const char *name, std::size_t name_length);
