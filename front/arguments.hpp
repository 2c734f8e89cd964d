// What the command line asks for. A template path and an optional output
// path, as always; besides them only arguments that could never open a
// file before ("--help", "-h", "--version" alone, and "-" for a standard
// stream) mean something else. A file of such a name is still reached as
// "./-" or "./--help".
#pragma once

enum class command_kind {
    // Any other count of arguments.
    Usage,
    Help,
    Version,
    Expand,
};

struct command_line {
    command_kind kind;
    // For Expand: the template's path, or nullptr for standard input ("-");
    // the output's path, or nullptr for standard output (none, or "-").
    const char *template_path;
    const char *output_path;
};

command_line read_command_line(int argc, const char *const *argv);

// What --help writes after the usage line: the rules and the settings.
extern const char HELP_TEXT[];
