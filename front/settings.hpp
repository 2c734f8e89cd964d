// The tool's own settings, taken from its environment once at start:
// ENVFILL_STRICT makes any placeholder left without a value fail the run,
// and ENVFILL_ALLOW limits the variables a template may read.
#pragma once

#include "expand/allow_list.hpp"

struct run_settings {
    bool strict;
    allow_list allow;
    // What parsing ENVFILL_ALLOW found; a fault stops the run before
    // anything is opened.
    allow_parse allow_parsed;
};

// The settings for the values of ENVFILL_STRICT and ENVFILL_ALLOW, each
// nullptr when it is not set. Strict mode is off when ENVFILL_STRICT is not
// set, empty or "0", and on for any other value. `allow_value` must stay
// unchanged while the settings are in use.
run_settings read_settings(const char *strict_value, const char *allow_value);
