// The tool's settings as read from an environment: every spelling a
// setting takes, every value it refuses, and the line that says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "front/missing_report.hpp"
#include "front/settings.hpp"

namespace {

using std::string;

// The environment that test_lookup answers from, and the names it was
// asked for.
std::map<string, string> test_variables;
// Keeps the names in the order of asking and with repeats, so a setting looked up twice shows as
// an extra element. read_from empties it before each read.
std::vector<string> asked_names;

const char *test_lookup(const char *name)
{
    // Noted before the search, so a name that is not set is recorded as well.
    asked_names.emplace_back(name);
    auto found = test_variables.find(name);
    // nullptr stands for "not set", which differs from a variable set to the empty string. The
    // pointer leads into test_variables and holds until that map is next replaced.
    return found == test_variables.end() ? nullptr : found->second.c_str();
}

// Replaces the whole test environment before reading, so no variable set by an earlier call
// remains. The map stays in place after the return, which keeps the pointers that test_lookup gave
// out valid until the next call.
run_settings read_from(std::map<string, string> variables)
{
    test_variables = std::move(variables);
    asked_names.clear();
    return read_settings(test_lookup);
}

// Renders the faults in the order in which the settings hold them, so a comparison with the result
// checks the order as well as the wording.
std::vector<string> fault_lines(const run_settings &settings)
{
    std::vector<string> lines;
    // One buffer serves all the lines. The call to setting_fault_line is an argument of
    // emplace_back, so the buffer is filled before the string is built from it and the returned
    // length.
    char line[REPORT_LINE_SIZE];
    for (std::size_t i = 0; i < settings.problem_count; ++i)
        lines.emplace_back(line, setting_fault_line(settings, settings.problems[i], line));
    return lines;
}

// `shown` goes in as it stands: a caller passes the text already escaped and cut, as the line is
// expected to display it.
string boolean_fault(const string &name, const string &shown)
{
    return "Couldn't use " + name + " value \"" + shown +
           "\" (on is 1, true, yes or on; off is 0, false, no, off or empty)\n";
}

// Like boolean_fault, this takes the value as displayed. The range in the wording has to agree
// with the rows of VALUE_MAX_CASES, where 131072 is read and 131073 is a fault.
string value_max_fault(const string &shown)
{
    return "Couldn't use ENVFILL_VALUE_MAX value \"" + shown + "\" (not a decimal number from 0 to 131072)\n";
}

// ---- Booleans ----

enum class reading { Off, On, Fault };

struct boolean_case {
    const char *name;
    // nullopt leaves the variable out of the environment, while "" sets it to nothing; the two
    // reach test_lookup as different answers.
    std::optional<string> value;
    reading expected;
};

class Booleans : public testing::TestWithParam<boolean_case> {};

const char *const BOOLEAN_SETTINGS[] = {"ENVFILL_STRICT", "ENVFILL_EMPTY", "ENVFILL_QUIET", "ENVFILL_DEFAULTS",
                                        "ENVFILL_KEEP"};

bool *boolean_field(run_settings &settings, const string &name)
{
    if (name == "ENVFILL_STRICT")
        return &settings.strict;
    if (name == "ENVFILL_EMPTY")
        return &settings.empty_is_value;
    if (name == "ENVFILL_DEFAULTS")
        return &settings.defaults;
    if (name == "ENVFILL_KEEP")
        return &settings.keep;
    return &settings.quiet;
}

// Each boolean setting reads every spelling alike, and sets only its own
// field.
TEST_P(Booleans, EverySettingReadsTheSpellingAlike)
{
    const boolean_case &row = GetParam();
    for (const char *name : BOOLEAN_SETTINGS) {
        SCOPED_TRACE(name);
        std::map<string, string> variables;
        if (row.value)
            variables[name] = *row.value;
        run_settings settings = read_from(variables);
        for (const char *other : BOOLEAN_SETTINGS)
            EXPECT_EQ(*boolean_field(settings, other), string(other) == name && row.expected == reading::On) << other;
        if (row.expected != reading::Fault) {
            EXPECT_EQ(settings.problem_count, 0u);
            continue;
        }
        ASSERT_EQ(settings.problem_count, 1u);
        EXPECT_EQ(settings.problems[0].fault, setting_fault::NotBoolean);
        EXPECT_EQ(string(settings.problems[0].name), name);
        EXPECT_EQ(settings.problems[0].value, *row.value);
    }
}

// The first column becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores.
const boolean_case BOOLEAN_CASES[] = {
    {"not_set", std::nullopt, reading::Off},
    {"empty", "", reading::Off},
    {"zero", "0", reading::Off},
    {"false", "false", reading::Off},
    {"no", "no", reading::Off},
    {"off", "off", reading::Off},
    {"false_in_capitals", "FALSE", reading::Off},
    {"no_in_mixed_case", "nO", reading::Off},
    {"off_in_mixed_case", "Off", reading::Off},
    {"one", "1", reading::On},
    {"true", "true", reading::On},
    {"yes", "yes", reading::On},
    {"on", "on", reading::On},
    {"true_in_mixed_case", "True", reading::On},
    {"yes_in_capitals", "YES", reading::On},
    {"on_in_mixed_case", "oN", reading::On},
    // Nothing is read past or guessed at.
    {"two", "2", reading::Fault},
    {"double_zero", "00", reading::Fault},
    {"minus_one", "-1", reading::Fault},
    {"space_before", " 1", reading::Fault},
    {"line_end_after", "true\n", reading::Fault},
    {"space_alone", " ", reading::Fault},
    {"start_of_a_spelling", "tru", reading::Fault},
    {"spelling_and_more", "yess", reading::Fault},
    {"two_spellings", "onoff", reading::Fault},
    {"one_letter", "y", reading::Fault},
    {"other_word", "enabled", reading::Fault},
};

INSTANTIATE_TEST_SUITE_P(Spellings, Booleans, testing::ValuesIn(BOOLEAN_CASES),
                         [](const testing::TestParamInfo<boolean_case> &info) { return string(info.param.name); });

// ---- ENVFILL_VALUE_MAX ----

struct value_max_case {
    const char *name;
    std::optional<string> value;
    // The limit read, or nullopt for a fault.
    std::optional<std::size_t> limit;
};

class ValueMax : public testing::TestWithParam<value_max_case> {};

TEST_P(ValueMax, ReadsDecimalDigitsInRangeAndNothingElse)
{
    const value_max_case &row = GetParam();
    std::map<string, string> variables;
    if (row.value)
        variables["ENVFILL_VALUE_MAX"] = *row.value;
    run_settings settings = read_from(variables);
    // Asks whether a limit is present, not whether it is above zero: the row "zero" holds the
    // limit 0 and is checked here, not as a fault.
    if (row.limit) {
        EXPECT_EQ(settings.problem_count, 0u);
        EXPECT_EQ(settings.value_max, *row.limit);
        return;
    }
    ASSERT_EQ(settings.problem_count, 1u);
    EXPECT_EQ(settings.problems[0].fault, setting_fault::NotValueMax);
    EXPECT_EQ(settings.problems[0].name, string("ENVFILL_VALUE_MAX"));
}

// The range is judged by the number and not by its length: "000131072" has nine digits and is read
// as 131072, while the six digits of "131073" are one too many in value.
const value_max_case VALUE_MAX_CASES[] = {
    {"not_set_is_todays_limit", std::nullopt, 259},
    {"empty_is_todays_limit", "", 259},
    {"zero", "0", 0},
    {"todays_limit", "259", 259},
    {"one_more", "260", 260},
    {"the_highest", "131072", 131072},
    {"leading_zeros", "000131072", 131072},
    {"one_past_the_highest", "131073", std::nullopt},
    {"ten_times_the_highest", "1310720", std::nullopt},
    // 2^64 and 2^64 + 259: a count that wraps would read 0 and 259.
    {"wraps_to_zero", "18446744073709551616", std::nullopt},
    {"wraps_to_todays_limit", "18446744073709552875", std::nullopt},
    {"many_digits", string(400, '9'), std::nullopt},
    {"minus_one", "-1", std::nullopt},
    {"plus_sign", "+300", std::nullopt},
    {"space_before", " 300", std::nullopt},
    {"space_after", "300 ", std::nullopt},
    {"unit", "128k", std::nullopt},
    {"hexadecimal", "0x100", std::nullopt},
    {"fraction", "300.0", std::nullopt},
    {"exponent", "1e3", std::nullopt},
    {"word", "unlimited", std::nullopt},
    {"digits_after_a_fault", "x300", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Numbers, ValueMax, testing::ValuesIn(VALUE_MAX_CASES),
                         [](const testing::TestParamInfo<value_max_case> &info) { return string(info.param.name); });

// ---- All settings together ----

TEST(Settings, NoneSetIsTodaysRun)
{
    run_settings settings = read_from({});
    EXPECT_FALSE(settings.strict);
    EXPECT_FALSE(settings.allow.restricted);
    EXPECT_EQ(settings.value_max, 259u);
    EXPECT_FALSE(settings.empty_is_value);
    EXPECT_FALSE(settings.quiet);
    EXPECT_EQ(settings.problem_count, 0u);
}

TEST(Settings, EachIsAskedForOnce)
{
    read_from({{"ENVFILL_STRICT", "1"}, {"ENVFILL_ALLOW", "A"}});
    std::vector<string> sorted = asked_names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<string>{"ENVFILL_ALLOW", "ENVFILL_DEFAULTS", "ENVFILL_EMPTY", "ENVFILL_KEEP",
                                           "ENVFILL_QUIET", "ENVFILL_STRICT", "ENVFILL_VALUE_MAX"}));
}

// ---- Options in place of settings ----

setting_overrides given(std::initializer_list<std::pair<setting_id, setting_override>> options)
{
    setting_overrides overrides{};
    for (const auto &option : options)
        overrides.of[static_cast<std::size_t>(option.first)] = option.second;
    return overrides;
}

// A setting an option replaces is never asked for, so a malformed value of
// it cannot fail the run; the option's value is read by the same rules.
TEST(Overrides, ReplaceTheirSettingsUnread)
{
    test_variables = {{"ENVFILL_STRICT", "maybe"},
                      {"ENVFILL_VALUE_MAX", "12k"},
                      {"ENVFILL_ALLOW", "A*B"},
                      {"ENVFILL_EMPTY", "1"},
                      {"ENVFILL_KEEP", "maybe"}};
    asked_names.clear();
    setting_overrides options = given({{setting_id::Strict, {"--strict", "1"}},
                                       {setting_id::ValueMax, {"--value-max", "5"}},
                                       {setting_id::Allow, {"--allow", "A"}},
                                       {setting_id::Defaults, {"--defaults", "1"}},
                                       {setting_id::Keep, {"--keep", "1"}}});
    run_settings settings = read_settings(test_lookup, options);
    EXPECT_EQ(settings.problem_count, 0u);
    EXPECT_TRUE(settings.strict);
    EXPECT_EQ(settings.value_max, 5u);
    EXPECT_TRUE(name_allowed(settings.allow, "A", 1));
    EXPECT_FALSE(name_allowed(settings.allow, "B", 1));
    EXPECT_EQ(string(settings.allow_source), "--allow");
    EXPECT_TRUE(settings.defaults);
    EXPECT_TRUE(settings.empty_is_value);
    EXPECT_TRUE(settings.keep);
    std::sort(asked_names.begin(), asked_names.end());
    EXPECT_EQ(asked_names, (std::vector<string>{"ENVFILL_EMPTY", "ENVFILL_QUIET"}));
}

TEST(Overrides, FaultsNameTheOption)
{
    test_variables = {{"ENVFILL_EMPTY", "e"}};
    setting_overrides options =
        given({{setting_id::ValueMax, {"--value-max", "12k"}}, {setting_id::Allow, {"--allow", "$"}}});
    run_settings settings = read_settings(test_lookup, options);
    EXPECT_EQ(fault_lines(settings), (std::vector<string>{"Couldn't use --allow entry $ (\"$\" without a name)\n",
                                                          "Couldn't use --value-max value \"12k\" (not a decimal "
                                                          "number from 0 to 131072)\n",
                                                          boolean_fault("ENVFILL_EMPTY", "e")}));
}

TEST(Settings, AllAreReadTogether)
{
    // The list holds both ways of writing an entry: "$APP_*" admits names by their start,
    // "${DB_HOST}" admits that one name.
    run_settings settings = read_from({{"ENVFILL_STRICT", "yes"},
                                       {"ENVFILL_ALLOW", "$APP_* ${DB_HOST}"},
                                       {"ENVFILL_VALUE_MAX", "131072"},
                                       {"ENVFILL_EMPTY", "on"},
                                       {"ENVFILL_QUIET", "TRUE"}});
    EXPECT_EQ(settings.problem_count, 0u);
    EXPECT_TRUE(settings.strict);
    // The last argument is the length of the name, 5 for "APP_X", so it has to change along with
    // the text.
    EXPECT_TRUE(name_allowed(settings.allow, "APP_X", 5));
    EXPECT_TRUE(name_allowed(settings.allow, "DB_HOST", 7));
    EXPECT_FALSE(name_allowed(settings.allow, "SECRET", 6));
    EXPECT_EQ(settings.value_max, 131072u);
    EXPECT_TRUE(settings.empty_is_value);
    EXPECT_TRUE(settings.quiet);
}

// A run fixed one fault at a time would take as many tries as there are
// faults: every one is reported, in the order of the settings' table.
TEST(Settings, EveryFaultIsReportedInOrder)
{
    // A std::map sorts its keys and would yield ENVFILL_ALLOW first and ENVFILL_VALUE_MAX last.
    // The expected order, strict, allow, value max, empty, quiet, therefore cannot come from the
    // way the variables are given.
    run_settings settings = read_from({{"ENVFILL_QUIET", "quiet"},
                                       {"ENVFILL_EMPTY", "empty"},
                                       {"ENVFILL_VALUE_MAX", "-1"},
                                       {"ENVFILL_ALLOW", "A*B"},
                                       {"ENVFILL_STRICT", "strict"}});
    EXPECT_EQ(
        fault_lines(settings),
        (std::vector<string>{boolean_fault("ENVFILL_STRICT", "strict"),
                             "Couldn't use ENVFILL_ALLOW entry A*B (\"*\" only at its end)\n", value_max_fault("-1"),
                             boolean_fault("ENVFILL_EMPTY", "empty"), boolean_fault("ENVFILL_QUIET", "quiet")}));
}

// ---- Fault lines ----

struct fault_line_case {
    const char *name;
    string setting;
    string value;
    string line;
};

class FaultLines : public testing::TestWithParam<fault_line_case> {};

TEST_P(FaultLines, NameTheSettingAndShowTheValueEscaped)
{
    const fault_line_case &row = GetParam();
    run_settings settings = read_from({{row.setting, row.value}});
    ASSERT_EQ(settings.problem_count, 1u);
    char line[REPORT_LINE_SIZE];
    // The returned length leaves out the terminating NUL, which the last check expects at
    // line[length].
    std::size_t length = setting_fault_line(settings, settings.problems[0], line);
    EXPECT_EQ(string(line, length), row.line);
    EXPECT_EQ(line[length], '\0');
}

// Each byte of value 1 is displayed as the four characters \x01, so 127 of them make 508
// characters.
string escaped_ones(std::size_t count)
{
    string escaped;
    for (std::size_t i = 0; i < count; ++i)
        escaped += "\\x01";
    return escaped;
}

// Long values are cut by their own bytes and not by the characters displayed: 5000 bytes of value
// 1 keep 127 bytes, shown as 508 characters before the "...". A backslash in the value is doubled,
// so that it cannot be taken for the start of an escape.
const fault_line_case FAULT_LINE_CASES[] = {
    {"boolean", "ENVFILL_STRICT", "maybe", boolean_fault("ENVFILL_STRICT", "maybe")},
    {"boolean_with_a_space_shows_it_quoted", "ENVFILL_QUIET", "yes ", boolean_fault("ENVFILL_QUIET", "yes ")},
    {"boolean_with_control_bytes", "ENVFILL_EMPTY", "1\n\x1b[2J\\", boolean_fault("ENVFILL_EMPTY", R"(1\n\x1b[2J\\)")},
    {"number", "ENVFILL_VALUE_MAX", "128k", value_max_fault("128k")},
    {"number_out_of_range", "ENVFILL_VALUE_MAX", "131073", value_max_fault("131073")},
    {"long_value_is_cut", "ENVFILL_VALUE_MAX", string(5000, '9'), value_max_fault(string(127, '9') + "...")},
    // The longest line there can be: every shown byte escaped to four.
    {"longest_line_fits", "ENVFILL_STRICT", string(5000, '\x01'),
     boolean_fault("ENVFILL_STRICT", escaped_ones(127) + "...")},
    {"allow_dollar_alone", "ENVFILL_ALLOW", "A $ B", "Couldn't use ENVFILL_ALLOW entry $ (\"$\" without a name)\n"},
    {"allow_brace_not_closed", "ENVFILL_ALLOW", "${IMAGE_TAG $REPLICAS",
     "Couldn't use ENVFILL_ALLOW entry ${IMAGE_TAG (\"${\" without \"}\")\n"},
    {"allow_names_run_together", "ENVFILL_ALLOW", "${A}${B}",
     "Couldn't use ENVFILL_ALLOW entry ${A}${B} (one name of letters, digits and \"_\" after \"$\")\n"},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultLines, testing::ValuesIn(FAULT_LINE_CASES),
                         [](const testing::TestParamInfo<fault_line_case> &info) { return string(info.param.name); });

} // namespace
