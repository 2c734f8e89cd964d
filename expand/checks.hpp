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

// The lookup of a run that keeps text as written, with defaults when
// `defaults`: a name the allow-list leaves out (the empty name and names
// that hold "=" included, when there is a list) gets a marker reason and
// is never looked up or recorded; any other name is resolved as
// resolve_defaulted or resolve_checked resolve it. A replacement with a
// reason is not used: the placeholder is copied as written.
replacement resolve_kept(lookup_context &lookup, const lookup_checks &checks, bool defaults, const char *name,
                         std::size_t name_length, std::size_t readable);

// In a run that keeps text as written, a NUL byte at `nul` ended its
// chunk's text, and the `length` bytes from it, the NUL included, are
// copied as written. It is a gap only where it cut a placeholder whose
// name may fail: the one being gathered in `state`, or one that the copied
// bytes open.
void nul_kept(const lookup_checks &checks, const scan_state &state, const char *nul, std::size_t length);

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
