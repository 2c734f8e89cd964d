// The tool's own settings, taken from its environment once at start, before
// any file is opened:
//
//   ENVFILL_STRICT     boolean: a placeholder left without a value fails
//                      the run
//   ENVFILL_ALLOW      the variables a template may read (allow_list.hpp)
//   ENVFILL_VALUE_MAX  the longest value, in bytes, that is used: 0 to
//                      VALUE_MAX_LIMIT, VALUE_MAX_DEFAULT when not set
//   ENVFILL_EMPTY      boolean: an empty variable is used as empty text
//   ENVFILL_QUIET      boolean: no banner and no final line end
//   ENVFILL_DEFAULTS   boolean: {%NAME:-TEXT%} gives TEXT when NAME has no
//                      usable value
//   ENVFILL_KEEP       boolean: text that gets no value is copied as written
//
// A boolean is off when not set, empty, "0", "false", "no" or "off", and on
// for "1", "true", "yes" or "on", in any case. ENVFILL_VALUE_MAX is decimal
// digits only; empty is the same as not set. Any other value is a fault:
// a setting that cannot be read is never guessed at, so a typing error
// cannot turn a check off unseen.
//
// An option of the command line replaces its setting: the setting is then
// not looked up at all, and the option's value is read by the same rules,
// its faults told under the option's name.
#pragma once

#include <cstddef>

#include "expand/allow_list.hpp"
#include "expand/expand.hpp"

// The longest environment string Linux passes to a program: no value can
// be longer, so a higher limit would mean nothing more.
inline constexpr std::size_t VALUE_MAX_LIMIT = std::size_t{128} * 1024;

enum class setting_fault {
    None,
    // Neither an "on" nor an "off" spelling.
    NotBoolean,
    // Not decimal digits only, or more than VALUE_MAX_LIMIT.
    NotValueMax,
    // ENVFILL_ALLOW cannot be parsed: `allow_parsed` says why.
    AllowList,
};

// A setting whose value cannot be used.
struct setting_problem {
    const char *name;
    // As the environment holds it.
    const char *value;
    setting_fault fault;
};

// Every setting, in the order they are read and their faults told; each is
// read apart from the others.
enum class setting_id : unsigned char { Strict, Allow, ValueMax, Empty, Quiet, Defaults, Keep };
inline constexpr std::size_t SETTINGS_COUNT = 7;

// What the command line gives in place of one setting: the option's name as
// messages show it ("--value-max"), and its value; `option` is nullptr
// where the command line gives nothing.
struct setting_override {
    const char *option;
    const char *value;
};

// Indexed by setting_id.
struct setting_overrides {
    setting_override of[SETTINGS_COUNT];
};

struct run_settings {
    bool strict;
    allow_list allow;
    allow_parse allow_parsed;
    std::size_t value_max;
    bool empty_is_value;
    bool quiet;
    bool defaults;
    bool keep;
    // What messages call the allow-list: "ENVFILL_ALLOW", or the option that
    // replaced it.
    const char *allow_source;
    // The settings that cannot be used, in the order of the table above;
    // any one stops the run before anything is opened.
    std::size_t problem_count;
    setting_problem problems[SETTINGS_COUNT];
};

// Gives the value of the environment variable `name`, or nullptr when it
// is not set.
using setting_lookup = const char *(*)(const char *name);

// Reads every setting through `lookup`, once each, except those that
// `given` replaces. The values it gives, and those of `given`, must stay
// unchanged while the settings are in use: the allow-list and the problems
// refer to them.
run_settings read_settings(setting_lookup lookup, const setting_overrides &given = {});
