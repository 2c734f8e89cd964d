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

// The lookup of a run with defaults: a name "NAME:-TEXT" (the first ":-"
// splits it) gives NAME's value when it is usable under the run's rules
// (set, not empty, within the longest value, allowed), else TEXT as it
// stands, and is never recorded as missing; any other name is looked up
// through `checks` as resolve_checked looks it up.
replacement resolve_defaulted(lookup_context &lookup, const lookup_checks &checks, const char *name,
                              std::size_t name_length, std::size_t readable);

// The ":-" that ends the NAME of a placeholder "NAME:-TEXT" with a default,
// or nullptr.
const char *default_mark(const char *name, std::size_t name_length);

// Who hears the names of a run that lists them instead of looking them up:
// `seen` gets each completed name, its first min(length, 127) bytes
// readable, and its full length; with `split_defaults`, the NAME of
// "NAME:-TEXT". The empty name, which no variable has, is not told.
struct name_listener {
    void (*seen)(void *context, const char *name, std::size_t length);
    void *context;
    bool split_defaults;
};

// Tells `listener` of the name and gives the empty replacement; a strict
// run's record (in `checks`) only learns that a name ended.
replacement listen_to_name(const name_listener &listener, const lookup_checks &checks, const char *name,
                           std::size_t name_length);

// The scanner abandoned the name in `state`, whole up to where it ended,
// at a "%" not followed by "}" or at a "}".
void name_abandoned(const lookup_checks &checks, const scan_state &state, bool at_brace);

// A NUL byte ended the text of its chunk.
void nul_dropped(const lookup_checks &checks);
