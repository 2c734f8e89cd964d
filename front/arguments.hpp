// What the command line asks for: options and operands, read as GNU tools
// read theirs. Options may come before or after the operands; "--" ends
// them; "-" alone is an operand (a standard stream); short options may be
// grouped ("-sq"), and one that takes a value takes the rest of its group or
// the next argument ("-aA" or "-a A"); a long option's value is given as
// "--opt=X" or "--opt X". A repeated option's last value counts. Before
// "--", any other argument that begins with "-" is an option, so a file of
// such a name is reached as "./-x" or after "--".
//
// The options that stand for a setting replace it (front/settings.hpp);
// the others choose what the run does.
#pragma once

#include <cstddef>

#include "front/settings.hpp"

enum class command_kind {
    // No operand, or more than two without --list or --to.
    Usage,
    Help,
    Version,
    Expand,
    // Print the names the templates' placeholders would look up.
    List,
    // Render each operand, a template or a directory of them, into a
    // directory (--to).
    ToDirectory,
    // An option that is unknown, lacks its value or has one it does not
    // take: `fault` says which.
    BadOption,
};

enum class option_fault {
    None,
    Unknown,
    MissingValue,
    UnwantedValue,
    // --list with --to, --suffix without it, or "-" as an operand of --to.
    NotWithList,
    OnlyWithTo,
    NotWithStandardStream,
};

struct command_line {
    command_kind kind;
    // For Expand: the template's path, or nullptr for standard input ("-");
    // the output's path, or nullptr for standard output (none, or "-").
    const char *template_path;
    const char *output_path;
    // Every operand, in order, as given ("-" included): the first
    // operand_count entries of the argument vector once it has been read.
    const char *const *operands;
    std::size_t operand_count;
    // For ToDirectory: the directory, and the suffix that names a template
    // (".template" unless given).
    const char *to_directory;
    const char *suffix;
    // The settings the options replace.
    setting_overrides overrides;
    // For BadOption: the option as given, up to any "=", `option_length`
    // bytes; a short option is its "-" and its letter in `short_option`,
    // with `option` nullptr.
    option_fault fault;
    const char *option;
    std::size_t option_length;
    char short_option[3];
};

// Reads the arguments after argv[0]. The operands are moved, in their
// order, to the front of argv[1...], where `operands` points; the options'
// values point into the arguments' own text.
command_line read_command_line(int argc, char **argv);

// The line for a BadOption, such as "Couldn't use option -x (unknown)\n",
// in `line` of REPORT_LINE_SIZE bytes, NUL-terminated; returns its length.
std::size_t option_fault_line(const command_line &command, char *line);

// What --help writes after the usage line: the rules, the options and the
// settings.
extern const char HELP_TEXT[];
