/*
 * Turns the argument vector into one command_line, and words the message for an option it can't
 * use. read_command_line goes through the arguments once and hands options to read_long or
 * read_shorts, which look them up in a shared table and record the result, or the first fault, in
 * one `reading`. Checks between options wait until that pass is over, since options may come in
 * any order, and only then is the kind of run chosen.
 */
#include "front/arguments.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "front/missing_report.hpp"

namespace {

enum class option_action : unsigned char { Setting, List, Help, Version, To, Suffix };

// Both spellings of an option share one entry, so read_long and read_shorts treat them alike.
// `setting` counts only where the action is Setting; the other entries carry Strict as a filler
// that take never reads.
struct option_entry {
    const char *long_name;
    // 0 when it has no short form.
    char short_name;
    bool takes_value;
    option_action action;
    // For a Setting: the one it replaces.
    setting_id setting;
};

constexpr option_entry OPTIONS[] = {
    {"strict", 's', false, option_action::Setting, setting_id::Strict},
    {"quiet", 'q', false, option_action::Setting, setting_id::Quiet},
    {"allow", 'a', true, option_action::Setting, setting_id::Allow},
    {"value-max", 0, true, option_action::Setting, setting_id::ValueMax},
    {"empty", 0, false, option_action::Setting, setting_id::Empty},
    {"defaults", 0, false, option_action::Setting, setting_id::Defaults},
    {"keep", 0, false, option_action::Setting, setting_id::Keep},
    {"list", 'l', false, option_action::List, setting_id::Strict},
    {"to", 't', true, option_action::To, setting_id::Strict},
    {"suffix", 0, true, option_action::Suffix, setting_id::Strict},
    {"help", 'h', false, option_action::Help, setting_id::Strict},
    {"version", 0, false, option_action::Version, setting_id::Strict},
};

// How a message names each option that replaces a setting, indexed by
// setting_id: a literal, as the settings' own names are.
constexpr const char *OPTION_NAMES[SETTINGS_COUNT] = {
    "--strict", "--allow", "--value-max", "--empty", "--quiet", "--defaults", "--keep",
};

// A switch given on the command line is on.
constexpr char SWITCH_ON[] = "1";

struct reading {
    command_line command;
    bool list;
    bool help;
    bool version;
};

// Records one accepted option. Each case overwrites what an earlier use stored, which is how the
// last value of a repeated option wins. `value` is nullptr for a switch, and otherwise is kept as
// a pointer, not copied.
void take(reading &read, const option_entry &entry, const char *value)
{
    switch (entry.action) {
    case option_action::Setting: {
        auto index = static_cast<std::size_t>(entry.setting);
        // A switch stores "1" here in place of its nullptr value: -q leaves {"--quiet", "1"},
        // while -aHOME leaves {"--allow", "HOME"}. The name comes from OPTION_NAMES, so a setting
        // given by its short form is still named by the long one.
        read.command.overrides.of[index] = {OPTION_NAMES[index], entry.takes_value ? value : SWITCH_ON};
        return;
    }
    case option_action::List:
        read.list = true;
        return;
    case option_action::Help:
        read.help = true;
        return;
    case option_action::Version:
        read.version = true;
        return;
    case option_action::To:
        read.command.to_directory = value;
        return;
    case option_action::Suffix:
        read.command.suffix = value;
        return;
    }
}

void refuse(reading &read, option_fault fault, const char *option, std::size_t length)
{
    // The first fault is the one told.
    if (read.command.fault != option_fault::None)
        return;
    read.command.fault = fault;
    read.command.option = option;
    read.command.option_length = length;
}

void refuse_short(reading &read, option_fault fault, char letter)
{
    // refuse makes the same check, but too late for this function: without it here, the letter of
    // a second fault would overwrite short_option while the first fault's kind stayed.
    if (read.command.fault != option_fault::None)
        return;
    read.command.short_option[0] = '-';
    read.command.short_option[1] = letter;
    read.command.short_option[2] = '\0';
    // The letter is told from short_option, which is copied with the rest.
    refuse(read, fault, nullptr, 2);
}

const option_entry *found_or_null(const option_entry *found)
{
    return found != std::end(OPTIONS) ? found : nullptr;
}

// Matches whole names only, so "--stri" is unknown. The name may run on into "=value", hence the
// length; comparing lengths first also keeps memcmp within the table's text.
const option_entry *find_long(const char *name, std::size_t length)
{
    return found_or_null(
        std::find_if(std::begin(OPTIONS), std::end(OPTIONS), [name, length](const option_entry &entry) {
            return std::strlen(entry.long_name) == length && std::memcmp(entry.long_name, name, length) == 0;
        }));
}

// Entries without a short form hold 0, which is never matched: read_shorts stops at the NUL before
// it would look that up.
const option_entry *find_short(char letter)
{
    return found_or_null(std::find_if(std::begin(OPTIONS), std::end(OPTIONS),
                                      [letter](const option_entry &entry) { return entry.short_name == letter; }));
}

// "--name", "--name=value" or "--name value"; returns the index of the last
// argument it used.
int read_long(reading &read, int at, int argc, char **argv)
{
    const char *argument = argv[at];
    const char *name = argument + 2;
    const char *equals = std::strchr(name, '=');
    std::size_t length = equals != nullptr ? static_cast<std::size_t>(equals - name) : std::strlen(name);
    // Counts the two dashes as well: for "--to=out" `length` is 2 and `shown` is 4, so a message
    // shows "--to" without the value.
    std::size_t shown = length + 2;
    const option_entry *entry = find_long(name, length);
    if (entry == nullptr) {
        refuse(read, option_fault::Unknown, argument, shown);
        return at;
    }
    if (!entry->takes_value) {
        if (equals != nullptr)
            refuse(read, option_fault::UnwantedValue, argument, shown);
        else
            take(read, *entry, nullptr);
        return at;
    }
    // Everything after the first "=" is the value: "--allow=A=B" gives "A=B", and "--to=" gives an
    // empty string, not a missing value.
    if (equals != nullptr) {
        take(read, *entry, equals + 1);
        return at;
    }
    if (at + 1 >= argc) {
        refuse(read, option_fault::MissingValue, argument, shown);
        return at;
    }
    // The next argument is taken whatever it looks like, so "--to -q" makes "-q" the directory,
    // and "--to --" uses up the "--".
    take(read, *entry, argv[at + 1]);
    return at + 1;
}

// "-sq", "-aLIST", "-a LIST"; returns the index of the last argument it used.
int read_shorts(reading &read, int at, int argc, char **argv)
{
    for (const char *letter = argv[at] + 1; *letter != '\0'; ++letter) {
        const option_entry *entry = find_short(*letter);
        if (entry == nullptr) {
            // An unknown letter doesn't end the group: in "-xq" the fault is noted for x, and q is
            // still taken.
            refuse_short(read, option_fault::Unknown, *letter);
            continue;
        }
        if (!entry->takes_value) {
            take(read, *entry, nullptr);
            continue;
        }
        // The rest of the group is the value, even letters that are options themselves: "-qaLIST"
        // turns quiet on and allows "LIST", and "-a=X" gives "=X".
        if (letter[1] != '\0') {
            take(read, *entry, letter + 1);
            return at;
        }
        if (at + 1 >= argc) {
            refuse_short(read, option_fault::MissingValue, *letter);
            return at;
        }
        take(read, *entry, argv[at + 1]);
        return at + 1;
    }
    return at;
}

bool is(const char *argument, const char *text)
{
    return std::strcmp(argument, text) == 0;
}

// "-" is a standard stream, given here as nullptr.
const char *path_or_stream(const char *argument)
{
    return is(argument, "-") ? nullptr : argument;
}

// What --to cannot go with: --list, and "-" among the operands; and
// --suffix without it.
void refuse_beside_to(reading &read, bool to)
{
    command_line &command = read.command;
    // Needs every argument read first: --list may come after --to, and the operands are complete
    // only at the end. Being checked last, these faults also give way to one found while reading.
    if (to && read.list)
        refuse(read, option_fault::NotWithList, "--list", 6);
    if (!to && command.suffix != nullptr)
        refuse(read, option_fault::OnlyWithTo, "--suffix", 8);
    for (std::size_t operand = 0; to && operand < command.operand_count; ++operand)
        if (is(command.operands[operand], "-"))
            refuse(read, option_fault::NotWithStandardStream, "--to", 4);
    // Filled in only after the check above, which takes nullptr to mean that --suffix wasn't
    // given.
    if (command.suffix == nullptr)
        command.suffix = ".template";
}

} // namespace

command_line read_command_line(int argc, char **argv)
{
    reading read{};
    // Operands move down over arguments already read, so that no pointer an
    // option keeps is lost.
    int operands = 0;
    bool options_ended = false;
    for (int at = 1; at < argc; ++at) {
        char *argument = argv[at];
        if (!options_ended && is(argument, "--")) {
            options_ended = true;
        } else if (options_ended || argument[0] != '-' || argument[1] == '\0') {
            // The write can't overtake the reading: at most at - 1 operands came before, so the
            // slot is `at` or an earlier one. With "-t out a b", a moves from argv[3] to argv[1]
            // and b from argv[4] to argv[2].
            argv[1 + operands++] = argument;
        } else if (argument[1] == '-') {
            at = read_long(read, at, argc, argv);
        } else {
            at = read_shorts(read, at, argc, argv);
        }
    }
    command_line &command = read.command;
    command.operands = argv + 1;
    command.operand_count = static_cast<std::size_t>(operands);
    bool to = command.to_directory != nullptr;
    refuse_beside_to(read, to);
    // The order decides when several apply: a fault beats --help, so "--help --bogus" is
    // BadOption, and --help beats --version. Both come before the operand count, since they need
    // no files.
    if (command.fault != option_fault::None)
        command.kind = command_kind::BadOption;
    else if (read.help)
        command.kind = command_kind::Help;
    else if (read.version)
        command.kind = command_kind::Version;
    else if (operands == 0 || (operands > 2 && !read.list && !to))
        command.kind = command_kind::Usage;
    else
        command.kind = read.list ? command_kind::List : to ? command_kind::ToDirectory : command_kind::Expand;
    if (command.kind == command_kind::Expand) {
        command.template_path = path_or_stream(command.operands[0]);
        command.output_path = operands == 2 ? path_or_stream(command.operands[1]) : nullptr;
    }
    return command;
}

std::size_t option_fault_line(const command_line &command, char *line)
{
    static constexpr char before[] = "Couldn't use option ";
    std::size_t at = sizeof before - 1;
    std::memcpy(line, before, at);
    // As a name is shown: its first 127 bytes, escaped.
    constexpr std::size_t shown_max = NAME_BUF_SIZE - 1;
    // An option of 200 bytes shows its first 127 and then "...". The cut is made before escaping,
    // so the text written can be longer than 127 bytes.
    std::size_t shown = command.option_length < shown_max ? command.option_length : shown_max;
    const char *option = command.option != nullptr ? command.option : command.short_option;
    at += escape_bytes(option, shown, line + at);
    if (shown < command.option_length) {
        std::memcpy(line + at, "...", 3);
        at += 3;
    }
    // A fault without a branch of its own reads as unknown, so a new option_fault needs one here.
    const char *why = command.fault == option_fault::MissingValue            ? " (no value after it)\n"
                      : command.fault == option_fault::UnwantedValue         ? " (takes no value)\n"
                      : command.fault == option_fault::NotWithList           ? " (not with --to)\n"
                      : command.fault == option_fault::OnlyWithTo            ? " (only with --to)\n"
                      : command.fault == option_fault::NotWithStandardStream ? " (its operands are files: not -)\n"
                                                                             : " (unknown)\n";
    for (; *why != '\0'; ++why)
        line[at++] = *why;
    line[at] = '\0';
    return at;
}

// The extern declaration in the header gives this const array external linkage; without it the
// array would be private to this file. Adjacent literals join into one string, so the Windows
// paragraph drops out elsewhere with no other change.
const char HELP_TEXT[] = R"(
Copies the template to the patched file, or to standard output, with each
{%NAME%} replaced by the value of the variable NAME, or by the marker [%NAME%]
when NAME is not set, is empty or has a value longer than the longest used.
A malformed placeholder, such as "{%A}", is dropped. The same file twice is
patched in place; "-" is standard input or output; a file named "-x" is
reached as "./-x" or after "--".

Options, before or after the files; the first seven replace their settings,
which are then not read (switches: 1, true, yes or on; 0, false, no, off or
empty):
  -s, --strict       ENVFILL_STRICT: a marker or a malformed placeholder fails
                     the run, told with its line; the output stays as it was
  -a, --allow=LIST   ENVFILL_ALLOW: the only names looked up: NAME, PREFIX_*,
                     $NAME or ${NAME}, with spaces or commas between
  --value-max=N      ENVFILL_VALUE_MAX: the longest value used, in bytes: 0 to
                     131072, default 259
  --empty            ENVFILL_EMPTY: an empty value is used as empty text
  -q, --quiet        ENVFILL_QUIET: no banner, no line end after a file
  --defaults         ENVFILL_DEFAULTS: {%NAME:-TEXT%} is TEXT without a value
  --keep             ENVFILL_KEEP: text that gets no value stays as written
  -l, --list         print the names the templates look up; expand nothing
  -t, --to=DIR       render each template, or a directory's, into DIR; with
                     --strict, nothing changes unless all of them expanded
  --suffix=S         what a template's name ends with (default .template)
  -h, --help         this text
  --version          the version
  --                 every argument after it is a file)"
#ifdef _WIN32
                         R"(
Windows holds a value of at most 32,766 characters (up to 98,298 bytes of
UTF-8, as values are written); a file name may have up to 4,095 bytes of
UTF-8. Templates are read as UTF-8: one saved as UTF-16 is refused.
)"
#endif
                         R"(
Exit status: 0 when the whole text was written, 255 otherwise.
)";
