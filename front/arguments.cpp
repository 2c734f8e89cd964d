/*
 * Turns the argument count and words into one command_line, and holds the help text. Options count
 * only when they stand alone; beside a second argument the same word is a path. Nothing is copied:
 * returned paths point into argv, which must outlive the result.
 */
#include "front/arguments.hpp"

#include <cstring>

namespace {

bool is(const char *argument, const char *text)
{
    return std::strcmp(argument, text) == 0;
}

// "-" is a standard stream, given here as nullptr.
const char *path_or_stream(const char *argument)
{
    // Only the exact text "-" matches, so "./-" stays a path.
    return is(argument, "-") ? nullptr : argument;
}

} // namespace

command_line read_command_line(int argc, const char *const *argv)
{
    // argc includes the program name, so 2 means one argument. The option tests must precede the
    // plain argc == 2 case, which would take "--help" as a template path.
    if (argc == 2 && (is(argv[1], "--help") || is(argv[1], "-h")))
        return {command_kind::Help, nullptr, nullptr};
    if (argc == 2 && is(argv[1], "--version"))
        return {command_kind::Version, nullptr, nullptr};
    if (argc == 2)
        return {command_kind::Expand, path_or_stream(argv[1]), nullptr};
    // For example, "- out" gives a null template_path and "out" as output_path.
    if (argc == 3)
        return {command_kind::Expand, path_or_stream(argv[1]), path_or_stream(argv[2])};
    // Reached without reading argv, so an argc of 0 is fine.
    return {command_kind::Usage, nullptr, nullptr};
}

// The literal starts with a line break, and a parenthesis directly followed by a double quote
// would end it early.
const char HELP_TEXT[] = R"(
Copies the template to the patched file, or to standard output, and replaces
each {%NAME%} by the value of the environment variable NAME, or by the marker
[%NAME%] when NAME is not set, is empty or its value is longer than
ENVFILL_VALUE_MAX. Other text is copied as it is, except that a malformed
placeholder (such as "{%A}") is dropped. The same file as template and
patched file is patched in place. "-" reads standard input or writes standard
output; a file named "-" is "./-".

Settings, from the environment (a switch is on for 1, true, yes or on, and
off for 0, false, no, off or empty):
  ENVFILL_STRICT     on: any placeholder given its marker, and any malformed
                     one, fails the run; each is named on standard error with
                     its line, and the output is left as it was (standard
                     output gets nothing)
  ENVFILL_ALLOW      the only names looked up: NAME, PREFIX_*, $NAME or
                     ${NAME}, separated by spaces or commas
  ENVFILL_VALUE_MAX  the longest value used, in bytes: 0 to 131072, default 259
  ENVFILL_EMPTY      on: an empty variable is used as empty text
  ENVFILL_QUIET      on: no banner, and no line end after a patched file

  -h, --help         this text
  --version          the version

Exit status: 0 when the whole text was written, 255 otherwise.
)";
