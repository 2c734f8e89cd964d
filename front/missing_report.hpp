// The message lines of a strict run that left placeholders without a value,
// and of an allow-list that cannot be used. Names and entries are shown with
// every byte that could garble a terminal or a log escaped, and never with a
// value.
#pragma once

#include <cstddef>

#include "expand/allow_list.hpp"
#include "expand/missing_record.hpp"

// Room for any one line: an escaped name takes at most four bytes a
// character, and the rest of a line is short.
inline constexpr std::size_t REPORT_LINE_SIZE = 4 * NAME_BUF_SIZE + 128;

// Writes `length` bytes of `text` to `out` as they are, except a backslash as
// "\\", a tab, line feed or carriage return as "\t", "\n" or "\r", and any
// other byte outside printable ASCII as "\x" and two hex digits. `out` needs
// room for 4 * `length` bytes. Returns the length written.
std::size_t escape_bytes(const char *text, std::size_t length, char *out);

// The line for one missing name, such as
// "Couldn't fill {%APP_PORT%} (not set)\n", NUL-terminated in `line`, of
// REPORT_LINE_SIZE bytes. Returns its length.
std::size_t missing_line(const missing_name &name, char *line);

// The line that ends a list cut at MISSING_LISTED names: "Couldn't fill 3
// more names\n", or "at least" when the count is a lower bound.
std::size_t more_line(std::size_t count, bool lower_bound, char *line);

// The line for a fault of ENVFILL_ALLOW, such as
// "Couldn't use ENVFILL_ALLOW entry A*B (\"*\" only at its end)\n".
std::size_t allow_fault_line(const allow_parse &parsed, char *line);
