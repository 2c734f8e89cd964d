// Recording missing names costs a fingerprint and one probe of a table for
// every marker given, whatever the number of names; only a name new to the
// table is compared with, or copied into, the listed names. Gaps are rare
// and each is its own entry.
#include "expand/missing_record.hpp"

#include "expand/fnv1a.hpp"

#include <cstring>

namespace {

std::size_t kept_length(std::size_t name_length)
{
    return name_length < NAME_BUF_SIZE ? name_length : NAME_BUF_SIZE - 1;
}

std::uint64_t fingerprint(const char *name, std::size_t name_length)
{
    // FNV-1a over the kept bytes, then the full length, then a final mix so
    // that the low bits that pick the slot depend on every byte.
    std::uint64_t hash = fnv1a(name, kept_length(name_length));
    hash ^= name_length;
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdu;
    hash ^= hash >> 33;
    return hash != 0 ? hash : 1;
}

enum class seen { Before, New, Unknown };

// Puts `print` into the table unless it is there. A table filled to its
// limit takes no more: a fingerprint not found in it then may or may not be
// new. The limit leaves free slots, so every probe ends.
seen insert_fingerprint(missing_record &record, std::uint64_t print)
{
    static_assert((MISSING_FINGERPRINTS & (MISSING_FINGERPRINTS - 1)) == 0, "the slot mask needs a power of two");
    std::size_t slot = print & (MISSING_FINGERPRINTS - 1);
    while (record.fingerprints[slot] != 0) {
        if (record.fingerprints[slot] == print)
            return seen::Before;
        slot = (slot + 1) & (MISSING_FINGERPRINTS - 1);
    }
    if (record.fingerprints_used >= MISSING_FINGERPRINTS_FULL)
        return seen::Unknown;
    record.fingerprints[slot] = print;
    ++record.fingerprints_used;
    return seen::New;
}

// Takes the next listed entry for the name on `line`, as neither a gap nor
// a missing name yet.
void list_entry(missing_record &record, std::size_t line, const char *name, std::size_t name_length)
{
    missing_name &entry = record.listed[record.listed_count++];
    std::size_t kept = kept_length(name_length);
    std::memcpy(entry.name, name, kept);
    entry.name[kept] = '\0';
    entry.name_length = name_length;
    entry.reason = marker_reason::None;
    entry.value_length = 0;
    entry.gap = gap_kind::None;
    entry.line = line;
    record.last_listed = true;
}

} // namespace

void clear_missing(missing_record &record)
{
    record.listed_count = 0;
    record.more_count = 0;
    record.more_is_lower_bound = false;
    record.more_gaps = 0;
    record.last_listed = false;
    std::memset(record.fingerprints, 0, sizeof record.fingerprints);
    record.fingerprints_used = 0;
    record.place = {1, 1, false, false, false};
}

void record_missing(missing_record &record, std::size_t line, const char *name, std::size_t name_length,
                    marker_reason reason, std::size_t value_length)
{
    record.last_listed = false;
    switch (insert_fingerprint(record, fingerprint(name, name_length))) {
    case seen::Before:
        return;
    case seen::Unknown:
        record.more_is_lower_bound = true;
        return;
    case seen::New:
        break;
    }
    if (record.listed_count == MISSING_LISTED) {
        ++record.more_count;
        return;
    }
    list_entry(record, line, name, name_length);
    missing_name &entry = record.listed[record.listed_count - 1];
    entry.reason = reason;
    entry.value_length = value_length;
}

void record_gap(missing_record &record, std::size_t line, gap_kind kind, const char *name, std::size_t name_length)
{
    record.last_listed = false;
    if (record.kept_gaps_named_by != nullptr && kind != gap_kind::OpenerSplit && kind != gap_kind::NulByte &&
        !name_strictly_allowed(*record.kept_gaps_named_by, name, name_length))
        return;
    if (record.listed_count == MISSING_LISTED) {
        ++record.more_gaps;
        return;
    }
    list_entry(record, line, name, name_length);
    record.listed[record.listed_count - 1].gap = kind;
}

void mark_closer_split(missing_record &record)
{
    if (!record.last_listed)
        return;
    missing_name &entry = record.listed[record.listed_count - 1];
    if (entry.gap == gap_kind::PercentWithoutBrace)
        entry.gap = gap_kind::CloserSplit;
}

std::size_t name_ended(scan_place &place)
{
    std::size_t line = place.name_carried && !place.name_ended ? place.name_line : place.line;
    place.name_ended = true;
    return line;
}

void chunk_scanned(scan_place &place, bool gathering, bool ends_line)
{
    if (gathering && (!place.name_carried || place.name_ended))
        place.name_line = place.line;
    place.name_carried = gathering;
    place.name_ended = false;
    place.nul_dropped = false;
    if (ends_line)
        ++place.line;
}
