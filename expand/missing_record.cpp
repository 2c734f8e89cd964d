// Recording missing names costs a fingerprint and one probe of a table for
// every marker given, whatever the number of names; only a name new to the
// table is compared with, or copied into, the listed names.
#include "expand/missing_record.hpp"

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
    std::uint64_t hash = 0xcbf29ce484222325u;
    std::size_t kept = kept_length(name_length);
    for (std::size_t i = 0; i < kept; ++i) {
        hash ^= static_cast<unsigned char>(name[i]);
        hash *= 0x100000001b3u;
    }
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

} // namespace

void clear_missing(missing_record &record)
{
    record.listed_count = 0;
    record.more_count = 0;
    record.more_is_lower_bound = false;
    std::memset(record.fingerprints, 0, sizeof record.fingerprints);
    record.fingerprints_used = 0;
}

void record_missing(missing_record &record, const char *name, std::size_t name_length, marker_reason reason,
                    std::size_t value_length)
{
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
    missing_name &entry = record.listed[record.listed_count++];
    std::size_t kept = kept_length(name_length);
    std::memcpy(entry.name, name, kept);
    entry.name[kept] = '\0';
    entry.name_length = name_length;
    entry.reason = reason;
    entry.value_length = value_length;
}
