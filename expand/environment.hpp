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
// variable is not set.
const char *find_variable(const char *name, std::size_t length, std::size_t &value_length);
#endif
