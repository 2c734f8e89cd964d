// A run's checks on its lookups: which names may be looked up at all, and
// a record of every placeholder that got the marker. They sit above the
// lookup and call it; a run without them never comes here.
#pragma once

#include <cstddef>

#include "expand/lookup.hpp"

struct allow_list;
struct missing_record;
struct scan_state;

// Which names may be looked up (every name when `allow` is nullptr), and
// where each placeholder that gets a marker is recorded (nowhere when
// `missing` is nullptr).
struct lookup_checks {
    const allow_list *allow;
    missing_record *missing;
};

// The lookup through `checks`: a name the allow-list leaves out gets its
// marker without being looked up, and every marker is recorded. The
// precondition on `readable` is resolve_placeholder's.
replacement resolve_checked(lookup_context &lookup, const lookup_checks &checks, const char *name,
                            std::size_t name_length, std::size_t readable);

// The scanner abandoned the name in `state`, whole up to where it ended,
// at a "%" not followed by "}" or at a "}".
void name_abandoned(const lookup_checks &checks, const scan_state &state, bool at_brace);

// A NUL byte ended the text of its chunk.
void nul_dropped(const lookup_checks &checks);
