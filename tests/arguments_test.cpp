// The command line as GNU tools read theirs: every way an option, its value
// and an operand can be written, and every way one is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front/arguments.hpp"
#include "front/missing_report.hpp"

namespace {

using std::string;

// Keeps the argument strings and the pointer array beside the command read from them, so that
// pointers into either stay good for the object's life. A copy would have an argv that still
// points into the strings of the object it was copied from.
struct read_arguments {
    std::vector<string> texts;
    std::vector<char *> argv;
    command_line command;

    // The strings are put in their final place before their addresses are taken. An insertion
    // after the loop would move them and leave argv pointing at the wrong text or at freed memory.
    explicit read_arguments(std::vector<string> arguments) : texts(std::move(arguments))
    {
        // Takes the place of argv[0], the program's name, so the rows list just what a user types
        // after it.
        texts.insert(texts.begin(), "envfill");
        for (string &text : texts)
            argv.push_back(text.data());
        // As for main, a null pointer ends the array and is not counted: {"t"} gives a count of 2
        // and an array of 3 pointers.
        argv.push_back(nullptr);
        command = read_command_line(static_cast<int>(texts.size()), argv.data());
    }
    [[nodiscard]] std::vector<string> operands() const
    {
        // The two pointers are taken as a range, and each argument in it is copied into a string.
        // A count of zero gives an empty vector.
        return {command.operands, command.operands + command.operand_count};
    }
    // The value an option gave for `id`, or "-" when none did.
    [[nodiscard]] string given(setting_id id) const
    {
        // The setting's own number is its index in the table of overrides.
        const setting_override &option = command.overrides.of[static_cast<std::size_t>(id)];
        // The null pointer is what tells "not given" from "given as empty": "--allow=" yields
        // "--allow=", not "-". The name is the long one even when the short one was typed, so "-s"
        // yields "--strict=1".
        return option.option == nullptr ? "-" : string(option.option) + "=" + option.value;
    }
    [[nodiscard]] string fault_line() const
    {
        char line[REPORT_LINE_SIZE];
        // The call fills the buffer and returns the length. Both happen before the string's
        // constructor runs, so it copies the finished line.
        return string(line, option_fault_line(command, line));
    }
};

struct arguments_case {
    const char *name;
    std::vector<string> arguments;
    command_kind kind;
    std::vector<string> operands;
    // "--option=value" for the strict, allow and value-max settings, "-"
    // for those not given.
    string strict, allow, value_max;
};

// GoogleTest finds this by the type of its argument and prints the row's name when a test fails;
// without it the row would be shown as raw bytes.
void PrintTo(const arguments_case &row, std::ostream *out)
{
    *out << row.name;
}

class Arguments : public testing::TestWithParam<arguments_case> {};

// Each row checks all three settings, so a value wrongly read as an option shows up as well: in
// "-a -s t" the "-s" is the value of --allow, and strict must stay "-".
TEST_P(Arguments, ReadAsGnuToolsReadThem)
{
    const arguments_case &row = GetParam();
    read_arguments read(row.arguments);
    EXPECT_EQ(read.command.kind, row.kind);
    EXPECT_EQ(read.operands(), row.operands);
    EXPECT_EQ(read.given(setting_id::Strict), row.strict);
    EXPECT_EQ(read.given(setting_id::Allow), row.allow);
    EXPECT_EQ(read.given(setting_id::ValueMax), row.value_max);
}

// In "-saA" the group ends at the option that takes a value: -s is a switch, then -a takes the
// rest, "A". The number of operands is judged by the kind of command: three are a Usage error when
// expanding, but fine with --list, --help or --to.
const arguments_case ARGUMENTS_CASES[] = {
    {"template_alone", {"t"}, command_kind::Expand, {"t"}, "-", "-", "-"},
    {"option_after_the_operands", {"t", "o", "-s"}, command_kind::Expand, {"t", "o"}, "--strict=1", "-", "-"},
    {"options_between_the_operands", {"t", "--strict", "o"}, command_kind::Expand, {"t", "o"}, "--strict=1", "-", "-"},
    {"grouped_with_a_value_joined", {"-saA", "t"}, command_kind::Expand, {"t"}, "--strict=1", "--allow=A", "-"},
    {"value_as_the_next_argument", {"-a", "-s", "t"}, command_kind::Expand, {"t"}, "-", "--allow=-s", "-"},
    {"long_value_after_equals", {"--allow=A=B", "t"}, command_kind::Expand, {"t"}, "-", "--allow=A=B", "-"},
    {"long_value_next", {"--value-max", "--", "t"}, command_kind::Expand, {"t"}, "-", "-", "--value-max=--"},
    {"empty_long_value", {"--allow=", "t"}, command_kind::Expand, {"t"}, "-", "--allow=", "-"},
    {"last_value_counts", {"-aA", "t", "--allow", "B"}, command_kind::Expand, {"t"}, "-", "--allow=B", "-"},
    {"double_dash_ends_options", {"--", "-s", "--"}, command_kind::Expand, {"-s", "--"}, "-", "-", "-"},
    {"dash_alone_is_an_operand", {"-", "-q"}, command_kind::Expand, {"-"}, "-", "-", "-"},
    {"no_operand", {"-s"}, command_kind::Usage, {}, "--strict=1", "-", "-"},
    {"three_operands", {"a", "b", "c"}, command_kind::Usage, {"a", "b", "c"}, "-", "-", "-"},
    {"three_operands_to_list", {"a", "-l", "b", "c"}, command_kind::List, {"a", "b", "c"}, "-", "-", "-"},
    {"help_anywhere", {"a", "b", "c", "--help"}, command_kind::Help, {"a", "b", "c"}, "-", "-", "-"},
    {"help_in_a_group", {"-sh"}, command_kind::Help, {}, "--strict=1", "-", "-"},
    {"version_after_operands", {"t", "--version"}, command_kind::Version, {"t"}, "-", "-", "-"},
    {"a_refusal_comes_before_help", {"--help", "-x"}, command_kind::BadOption, {}, "-", "-", "-"},
    {"many_operands_to_a_directory",
     {"a", "-st", "out", "b", "c"},
     command_kind::ToDirectory,
     {"a", "b", "c"},
     "--strict=1",
     "-",
     "-"},
    {"a_directory_and_nothing_to_render", {"--to=out"}, command_kind::Usage, {}, "-", "-", "-"},
};

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, Arguments, testing::ValuesIn(ARGUMENTS_CASES),
                         [](const testing::TestParamInfo<arguments_case> &info) { return string(info.param.name); });

// An operand "-" is read as a null path, whether it stands for the template or for the output.
TEST(Arguments, PathsOfTheTwoForms)
{
    read_arguments both({"-", "-q", "out"});
    EXPECT_EQ(both.command.template_path, nullptr);
    EXPECT_EQ(string(both.command.output_path), "out");
    read_arguments dash_output({"t", "-"});
    EXPECT_EQ(string(dash_output.command.template_path), "t");
    EXPECT_EQ(dash_output.command.output_path, nullptr);
}

// Covers the value as the next argument and the value joined to the short option, "-tout", and
// then the suffix used when none is given.
TEST(Arguments, DirectoryAndSuffixOfManyTemplates)
{
    read_arguments given({"--suffix", ".tmpl", "-tout", "t.tmpl"});
    EXPECT_EQ(string(given.command.to_directory), "out");
    EXPECT_EQ(string(given.command.suffix), ".tmpl");
    read_arguments default_suffix({"--to", "out", "t.template"});
    EXPECT_EQ(string(default_suffix.command.suffix), ".template");
}

struct refusal_case {
    const char *name;
    std::vector<string> arguments;
    string line;
};

class Refusals : public testing::TestWithParam<refusal_case> {};

TEST_P(Refusals, NameTheOptionAsGiven)
{
    read_arguments read(GetParam().arguments);
    EXPECT_EQ(read.command.kind, command_kind::BadOption);
    EXPECT_EQ(read.fault_line(), GetParam().line);
}

// An option that is unknown or lacks its value is told as typed, "-v" out of "-sqv", while options
// that clash are told by their long names, so "-l" becomes "--list". The name is cut at 127 bytes:
// two dashes and 125 of the 200 letters, then "...".
const refusal_case REFUSAL_CASES[] = {
    {"unknown_long", {"--verbose", "t"}, "Couldn't use option --verbose (unknown)\n"},
    {"unknown_short_in_a_group", {"-sqv", "t"}, "Couldn't use option -v (unknown)\n"},
    {"first_refusal_is_told", {"-x", "--nope", "t"}, "Couldn't use option -x (unknown)\n"},
    {"long_missing_its_value", {"t", "--allow"}, "Couldn't use option --allow (no value after it)\n"},
    {"short_missing_its_value", {"t", "-qa"}, "Couldn't use option -a (no value after it)\n"},
    {"switch_with_a_value", {"--empty=yes", "t"}, "Couldn't use option --empty (takes no value)\n"},
    {"long_name_is_cut", {"--" + string(200, 'x')}, "Couldn't use option --" + string(125, 'x') + "... (unknown)\n"},
    {"control_bytes_escaped", {"-\x01"}, "Couldn't use option -\\x01 (unknown)\n"},
    {"list_with_to", {"-l", "--to", "out", "t"}, "Couldn't use option --list (not with --to)\n"},
    {"suffix_without_to", {"--suffix=.t", "t"}, "Couldn't use option --suffix (only with --to)\n"},
    {"standard_input_with_to", {"-t", "out", "t", "-"}, "Couldn't use option --to (its operands are files: not -)\n"},
};

INSTANTIATE_TEST_SUITE_P(Rows, Refusals, testing::ValuesIn(REFUSAL_CASES),
                         [](const testing::TestParamInfo<refusal_case> &info) { return string(info.param.name); });

} // namespace
