// The record of what keeps a strict run's output from being the template
// with every placeholder replaced by a value: the distinct names that got a
// marker, each at its first place, and every gap, where the rules dropped
// template text or left a placeholder as text, in the order they appeared.
// The first MISSING_LISTED of them are kept whole; the ones after them are
// only counted, names by a table of fingerprints of fixed size. The record
// also keeps the line that the scan is on, so that each entry says where
// its placeholder began.
#pragma once

#include <cstddef>
#include <cstdint>

#include "expand/allow_list.hpp"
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

// What went wrong at a place in the template, besides a missing value.
enum class gap_kind : unsigned char {
    // No gap: a name that got its marker, for its `reason`.
    None,
    // A "%" not followed by "}" ended the name.
    PercentWithoutBrace,
    // A "}" ended the name before any "%" did.
    BraceInsideName,
    // A "}" closed the opener before the name had a character.
    ClosedWithoutName,
    // The input ended while a name was being gathered.
    OpenAtEnd,
    // The "{" and "%" of an opener lie in two pieces of a long line.
    OpenerSplit,
    // The "%" and "}" that would have completed the name lie in two pieces.
    CloserSplit,
    // A NUL byte dropped the rest of its piece.
    NulByte,
    // Windows: a Ctrl-Z ended the template with text after it.
    CtrlZ,
};

struct missing_name {
    // The name's first 127 characters, NUL-terminated: for a gap, the name
    // gathered so far.
    char name[NAME_BUF_SIZE];
    // The name's full length, which may exceed what `name` holds.
    std::size_t name_length;
    // For a missing name, never None; None for a gap.
    marker_reason reason;
    // The value's length, for ValueTooLong.
    std::size_t value_length;
    gap_kind gap;
    // The line, from 1, where the placeholder began (the NUL's line for a
    // NUL byte).
    std::size_t line;
};

// The line the scan is on, told by whoever feeds it one chunk at a time.
struct scan_place {
    // The line of the chunk being scanned, from 1.
    std::size_t line;
    // The line where the name being gathered at the chunk's start began.
    std::size_t name_line;
    // A name was being gathered at the chunk's start.
    bool name_carried;
    // A name ended in this chunk: a name gathered at its end began in it.
    bool name_ended;
    // A NUL byte ended this chunk's text.
    bool nul_dropped;
};

struct missing_record {
    missing_name listed[MISSING_LISTED];
    std::size_t listed_count;
    // Distinct names seen after the listed entries.
    std::size_t more_count;
    bool more_is_lower_bound;
    // Gaps seen after the listed entries.
    std::size_t more_gaps;
    // The entry recorded last is listed[listed_count - 1].
    bool last_listed;
    // Open addressing; 0 marks a free slot, so the fingerprint 0 is never used.
    std::uint64_t fingerprints[MISSING_FINGERPRINTS];
    std::size_t fingerprints_used;
    scan_place place;
    // In a strict run that keeps text as written with an allow-list: a gap
    // whose name it does not name strictly is no gap (name_strictly_allowed),
    // since its text is copied as written. An opener split in two, whose
    // name is unknown, and a NUL byte, judged where it is found, always
    // count. Nullptr otherwise; clear_missing leaves it as it is.
    const allow_list *kept_gaps_named_by = nullptr;
};

// An empty record, its scan on line 1. It is large; give it static storage.
void clear_missing(missing_record &record);

// Records that the placeholder named by `name` (its first 127 characters
// when `name_length` is longer), begun on `line`, got its marker for
// `reason`. A name seen before keeps the reason and the line it was first
// recorded with.
void record_missing(missing_record &record, std::size_t line, const char *name, std::size_t name_length,
                    marker_reason reason, std::size_t value_length = 0);

// Records a gap on `line`, with the name gathered so far.
void record_gap(missing_record &record, std::size_t line, gap_kind kind, const char *name, std::size_t name_length);

// Makes the gap recorded last, if it is listed and ended its name at a "%",
// a closer split in two: that "%" was the last byte of its piece.
void mark_closer_split(missing_record &record);

// A name has ended, completed or abandoned, in the chunk being scanned:
// the line where its placeholder began.
std::size_t name_ended(scan_place &place);

// The chunk has been scanned; `gathering` tells whether a name is being
// gathered after it, and `ends_line` whether it ended with a line end.
void chunk_scanned(scan_place &place, bool gathering, bool ends_line);

inline bool any_missing(const missing_record &record)
{
    return record.listed_count > 0;
}
