#include "front/settings.hpp"

#include <cassert>

namespace {

char lower_case(char byte)
{
    return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte;
}

// True when `value` is `spelling` (in lower case) in any case.
bool spelled(const char *value, const char *spelling)
{
    for (; *spelling != '\0'; ++value, ++spelling)
        if (lower_case(*value) != *spelling)
            return false;
    return *value == '\0';
}

// The text kept in the entry itself: a table of pointers would be one more
// table for the loader to fix up.
struct boolean_spelling {
    char text[6];
    bool on;
};

constexpr boolean_spelling BOOLEAN_SPELLINGS[] = {
    {"", false}, {"0", false},   {"false", false}, {"no", false}, {"off", false},
    {"1", true}, {"true", true}, {"yes", true},    {"on", true},
};

// Not set is off; a value is on or off only as one of the spellings.
bool read_boolean(const char *value, bool &on)
{
    on = false;
    if (value == nullptr)
        return true;
    // A plain loop: the library's search is unrolled four times over, which
    // a table of nine read once does not need.
    for (const boolean_spelling &spelling : BOOLEAN_SPELLINGS)
        // cppcheck-suppress useStlAlgorithm
        if (spelled(value, spelling.text)) {
            on = spelling.on;
            return true;
        }
    return false;
}

// Digits only: a sign, a space or a unit is refused rather than read past.
// Leading zeros are allowed, and a number of any length is read without
// overflow, since it stops counting once past the limit.
bool read_value_max(const char *value, std::size_t &value_max)
{
    value_max = VALUE_MAX_DEFAULT;
    if (value == nullptr || *value == '\0')
        return true;
    std::size_t number = 0;
    for (; *value != '\0'; ++value) {
        if (*value < '0' || *value > '9')
            return false;
        if (number <= VALUE_MAX_LIMIT)
            number = number * 10 + static_cast<std::size_t>(*value - '0');
    }
    if (number > VALUE_MAX_LIMIT)
        return false;
    value_max = number;
    return true;
}

void note_problem(run_settings &settings, const char *name, const char *value, setting_fault fault)
{
    // Each setting is read once and notes at most one problem.
    assert(settings.problem_count < SETTINGS_COUNT);
    settings.problems[settings.problem_count++] = {name, value, fault};
}

// The names of the settings, indexed by setting_id.
constexpr const char *SETTING_NAMES[SETTINGS_COUNT] = {
    "ENVFILL_STRICT", "ENVFILL_ALLOW",    "ENVFILL_VALUE_MAX", "ENVFILL_EMPTY",
    "ENVFILL_QUIET",  "ENVFILL_DEFAULTS", "ENVFILL_KEEP",
};

// A setting's value and the name its faults are told under: the option's
// when the command line gives one, else the environment's.
struct setting_source {
    const char *name;
    const char *value;
};

setting_source source_of(setting_lookup lookup, const setting_overrides &given, setting_id id)
{
    const setting_override &option = given.of[static_cast<std::size_t>(id)];
    const char *name = SETTING_NAMES[static_cast<std::size_t>(id)];
    return option.option != nullptr ? setting_source{option.option, option.value} : setting_source{name, lookup(name)};
}

void read_boolean_setting(run_settings &settings, setting_lookup lookup, const setting_overrides &given, setting_id id,
                          bool &on)
{
    setting_source source = source_of(lookup, given, id);
    if (!read_boolean(source.value, on))
        note_problem(settings, source.name, source.value, setting_fault::NotBoolean);
}

} // namespace

run_settings read_settings(setting_lookup lookup, const setting_overrides &given)
{
    run_settings settings{};
    read_boolean_setting(settings, lookup, given, setting_id::Strict, settings.strict);
    setting_source allow = source_of(lookup, given, setting_id::Allow);
    settings.allow_source = allow.name;
    settings.allow_parsed = parse_allow_list(allow.value, settings.allow);
    if (settings.allow_parsed.fault != allow_fault::None)
        note_problem(settings, allow.name, allow.value, setting_fault::AllowList);
    setting_source value_max = source_of(lookup, given, setting_id::ValueMax);
    if (!read_value_max(value_max.value, settings.value_max))
        note_problem(settings, value_max.name, value_max.value, setting_fault::NotValueMax);
    read_boolean_setting(settings, lookup, given, setting_id::Empty, settings.empty_is_value);
    read_boolean_setting(settings, lookup, given, setting_id::Quiet, settings.quiet);
    read_boolean_setting(settings, lookup, given, setting_id::Defaults, settings.defaults);
    read_boolean_setting(settings, lookup, given, setting_id::Keep, settings.keep);
    return settings;
}
