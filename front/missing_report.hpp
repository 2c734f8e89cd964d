// The message lines of a strict run that left placeholders without a value,
// of settings that cannot be used, and the one line of every other
// message. Names, entries, the values of settings and paths are shown with
// every byte that could garble a terminal or a log escaped; the value of a
// variable a template reads is never shown.
#pragma once

#include <cstddef>

#include "expand/allow_list.hpp"
#include "expand/missing_record.hpp"
#include "front/settings.hpp"

// Room for any one line: an escaped name takes at most four bytes a
// character, and the rest of a line is short.
inline constexpr std::size_t REPORT_LINE_SIZE = 4 * NAME_BUF_SIZE + 128;

// Which bytes a message shows escaped. Names, entries and the values of
// settings show printable ASCII only, a backslash doubled. Paths keep every
// byte but the control bytes (below 0x20, and 0x7f), so that a UTF-8 name
// and a Windows path's backslashes read as given, while a line end or a
// terminal's escape in a name can neither forge a message line nor reach
// the terminal.
enum class escape_rule { PrintableAscii, ControlBytes };

// Writes `length` bytes of `text` to `out` as they are, except those that
// `rule` escapes: a tab, line feed or carriage return as "\t", "\n" or
// "\r", a backslash (printable ASCII only) as "\\", and any other as "\x"
// and two hex digits. `out` needs room for 4 * `length` bytes. Returns the
// length written.
std::size_t escape_bytes(const char *text, std::size_t length, char *out,
                         escape_rule rule = escape_rule::PrintableAscii);

// Hands `path` on as messages show a path (escape_rule::ControlBytes), a
// piece at a time, to `put`, which gets `context` back; false as soon as
// `put` says so.
using piece_writer = bool (*)(void *context, const char *text, std::size_t length);
bool put_escaped_path(const char *path, piece_writer put, void *context);

// Writes `path` to `descriptor` as put_escaped_path shows it.
bool write_path(int descriptor, const char *path);

// Writes one message line to standard error: `before`, the name (a path,
// shown by write_path), `after`, and, when there is a `reason`, ": " and
// the reason.
void write_message(const char *before, const char *name, const char *after, const char *reason);

// The line for one missing name, such as
// "Couldn't fill {%APP_PORT%} (not set)\n", or for one gap, such as
// "Couldn't fill {%PORT% (\"%\" not followed by \"}\")\n", NUL-terminated in
// `line`, of REPORT_LINE_SIZE bytes; a value too long is told against
// `value_max`, the run's longest, and a name left out by the allow-list
// against `allow_source`, what the run calls the list. Returns its length.
// Where it is comes before it, from whoever writes it.
std::size_t missing_line(const missing_name &name, std::size_t value_max, char *line,
                         const char *allow_source = "ENVFILL_ALLOW");

// The line that ends a list cut at MISSING_LISTED entries: "Couldn't fill 3
// more names\n", "at least" before the count when it is a lower bound, and
// " and 2 more gaps" after it when gaps were cut too ("Couldn't fill 2 more
// gaps\n" when only gaps were).
std::size_t more_line(std::size_t count, bool lower_bound, std::size_t gaps, char *line);

// The line for a fault of the allow-list, such as
// "Couldn't use ENVFILL_ALLOW entry A*B (\"*\" only at its end)\n"; `source`
// names where the list came from ("--allow" for the option). A list for
// which no memory could be had names no entry: "Couldn't use ENVFILL_ALLOW
// (no memory for a list this long)\n".
std::size_t allow_fault_line(const allow_parse &parsed, char *line, const char *source = "ENVFILL_ALLOW");

// The line for a setting that cannot be used, such as
// "Couldn't use ENVFILL_STRICT value \"maybe\" (on is 1, true, yes or on;
// off is 0, false, no, off or empty)\n": the value is quoted, since one
// that is wrong is often wrong by a space. A fault of ENVFILL_ALLOW gives
// its allow_fault_line.
std::size_t setting_fault_line(const run_settings &settings, const setting_problem &problem, char *line);
