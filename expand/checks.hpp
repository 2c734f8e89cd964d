// A run's checks on its lookups: which names may be looked up at all, and
// a record of every placeholder that got the marker. They sit on top of the
// lookup; a run without them never comes here.
#pragma once

#include <cstddef>

#include "expand/expand.hpp"

struct allow_list;
struct missing_record;

// Which names the lookup may look up (every name when `allow` is nullptr),
// and where it records each placeholder that gets a marker (nowhere when
// `missing` is nullptr).
struct lookup_checks {
    const allow_list *allow;
    missing_record *missing;
};

// The lookup as it is without checks.
replacement resolve_unchecked(environment &variables, const char *name, std::size_t name_length, std::size_t readable);
// "[%", the name, "%]", in the environment's value buffer; a name longer
// than is ever looked up shows its first characters and "...".
replacement marker(environment &variables, const char *name, std::size_t name_length, marker_reason reason,
                   std::size_t value_length);
// The lookup through `variables.checks`, which is set.
replacement resolve_checked(environment &variables, const char *name, std::size_t name_length, std::size_t readable);
