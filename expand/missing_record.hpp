// The record of the placeholders that got a marker instead of a value: the
// distinct names in the order they first appeared, each with its reason.
// The first MISSING_LISTED names are kept whole; the ones after them are
// only counted, by a table of fingerprints of fixed size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "expand/expand.hpp"

inline constexpr std::size_t MISSING_LISTED = 100;
// Distinct names are told apart by a 64-bit fingerprint of the name as the
// scanner keeps it (its first 127 characters) and its full length, in a
// table of this many slots. Two names of one fingerprint count once; with a
// few thousand names the odds of that are below one in ten to the twelve.
// Once MISSING_FINGERPRINTS_FULL names are in the table a new name can no
// longer be told from a known one, and the count of names past the listed
// ones becomes a lower bound (`more_is_lower_bound`).
inline constexpr std::size_t MISSING_FINGERPRINTS = 8192;
inline constexpr std::size_t MISSING_FINGERPRINTS_FULL = MISSING_FINGERPRINTS / 4 * 3;

struct missing_name {
    // The name's first 127 characters, NUL-terminated.
    char name[NAME_BUF_SIZE];
    // The name's full length, which may exceed what `name` holds.
    std::size_t name_length;
    // Never None.
    marker_reason reason;
    // The value's length, for ValueTooLong.
    std::size_t value_length;
};

struct missing_record {
    missing_name listed[MISSING_LISTED];
    std::size_t listed_count;
    // Distinct names seen after the listed ones.
    std::size_t more_count;
    bool more_is_lower_bound;
    // Open addressing; 0 marks a free slot, so the fingerprint 0 is never used.
    std::uint64_t fingerprints[MISSING_FINGERPRINTS];
    std::size_t fingerprints_used;
};

// An empty record. It is large; give it static storage.
void clear_missing(missing_record &record);

// Records that the placeholder named by `name` (its first 127 characters
// when `name_length` is longer) got its marker for `reason`. A name seen
// before keeps the reason it was first recorded with.
void record_missing(missing_record &record, const char *name, std::size_t name_length, marker_reason reason,
                    std::size_t value_length = 0);

inline bool any_missing(const missing_record &record)
{
    return record.listed_count > 0;
}
