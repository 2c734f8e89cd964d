// The environment layer for POSIX systems. Lookups go through an index of
// the environment built at the first lookup, so that a lookup costs the same
// however many variables are set: an open-addressing hash table of the
// entries, with each name's and value's length. An environment too large for
// the table is searched entry by entry instead, with the same answers.
#ifndef _WIN32

#include <cstdint>
#include <cstring>

#include "expand/environment.hpp"
#include "expand/expand.hpp"

extern "C" char **environ;

namespace {

constexpr unsigned INDEX_SLOT_BITS = 16;
constexpr std::size_t INDEX_SLOTS = std::size_t{1} << INDEX_SLOT_BITS;
// Half full at most, so that probe runs stay short.
constexpr std::size_t INDEXED_ENTRIES_MAX = INDEX_SLOTS / 2;

// One slot of the index. A slot without an entry is empty.
struct index_slot {
    const char *entry;
    // The high bits of the name's hash: most probes that meet another name
    // are told apart here, without reading that entry.
    std::uint32_t hash_check;
    std::size_t name_length;
    // The value's length, found once when the index is built: a lookup then
    // copies the value without measuring it again.
    std::size_t value_length;
};

enum class index_mode { Unbuilt, Indexed, Unindexed };

struct environment_index {
    // The entries answered from; the process's own until told otherwise.
    const char *const *entries = nullptr;
    index_mode mode = index_mode::Unbuilt;
    std::size_t mask = 0;
    index_slot slots[INDEX_SLOTS] = {};
};

environment_index lookup_index;

std::uint64_t load_8(const char *text)
{
    std::uint64_t word;
    std::memcpy(&word, text, sizeof word);
    return word;
}

std::uint64_t load_4(const char *text)
{
    std::uint32_t word;
    std::memcpy(&word, text, sizeof word);
    return word;
}

// Words, not bytes: a byte-by-byte hash is one long chain of
// multiplications, and lookups are on the hot path of templates that are
// mostly placeholders. The last word overlaps the one before it when the
// length is not a multiple of eight, which the length, hashed first, makes
// harmless; short names are read in two overlapping halves.
inline std::uint64_t hash_bytes(const char *text, std::size_t length)
{
    constexpr std::uint64_t multiplier = 0x9e3779b97f4a7c15ull;
    std::uint64_t hash = (length + 1) * multiplier;
    auto mix = [&hash](std::uint64_t word) {
        hash = (hash ^ word) * multiplier;
        hash ^= hash >> 32;
    };
    if (length >= 8) {
        for (std::size_t at = 0; at + 8 < length; at += 8)
            mix(load_8(text + at));
        mix(load_8(text + length - 8));
    } else if (length >= 4) {
        mix(load_4(text) << 32 | load_4(text + length - 4));
    } else if (length > 0) {
        mix(static_cast<unsigned char>(text[0]) << 16 | static_cast<unsigned char>(text[length / 2]) << 8 |
            static_cast<unsigned char>(text[length - 1]));
    }
    hash *= 0xbf58476d1ce4e5b9ull;
    return hash ^ (hash >> 31);
}

bool entry_is_named(const char *entry, const char *name, std::size_t length)
{
    return std::memcmp(entry, name, length) == 0 && entry[length] == '=';
}

[[gnu::noinline]] bool same_long_name(const char *entry, const char *name, std::size_t length)
{
    return std::memcmp(entry, name, length) == 0;
}

// Whether the first `length` bytes of `entry` and `name` are equal. Short
// names are compared in the two overlapping words the hash read them in.
bool same_name(const char *entry, const char *name, std::size_t length)
{
    if (length >= 8 && length <= 16)
        return load_8(entry) == load_8(name) && load_8(entry + length - 8) == load_8(name + length - 8);
    if (length >= 4 && length < 8)
        return load_4(entry) == load_4(name) && load_4(entry + length - 4) == load_4(name + length - 4);
    return same_long_name(entry, name, length);
}

// The slot that holds the name, or the empty slot where it would go. A name
// that holds "=" is never found: no indexed name has one, and the lengths
// must be equal.
inline index_slot &find_slot(const char *name, std::size_t length, std::uint64_t hash)
{
    auto hash_check = static_cast<std::uint32_t>(hash >> 32);
    std::size_t slot = hash & lookup_index.mask;
    for (;;) {
        index_slot &candidate = lookup_index.slots[slot];
        if (candidate.entry == nullptr || (candidate.hash_check == hash_check && candidate.name_length == length &&
                                           same_name(candidate.entry, name, length)))
            return candidate;
        slot = (slot + 1) & lookup_index.mask;
    }
}

// Copies a value with its NUL. Most values are short, and two overlapping
// words copy them with less work than a library call.
void copy_value(char *to, const char *from, std::size_t size)
{
    if (size >= 8 && size <= 16) {
        std::uint64_t first = load_8(from);
        std::uint64_t last = load_8(from + size - 8);
        std::memcpy(to, &first, sizeof first);
        std::memcpy(to + size - 8, &last, sizeof last);
    } else {
        std::memcpy(to, from, size);
    }
}

// Kept out of the lookup, which runs once a placeholder, so that the
// lookup stays small; this runs once a run.
[[gnu::noinline]] void build_index()
{
    if (lookup_index.entries == nullptr)
        lookup_index.entries = environ;
    std::size_t count = 0;
    while (lookup_index.entries[count] != nullptr)
        ++count;
    if (count > INDEXED_ENTRIES_MAX) {
        lookup_index.mode = index_mode::Unindexed;
        return;
    }
    lookup_index.mode = index_mode::Indexed;
    std::size_t slots = 16;
    while (slots < 4 * count && slots < INDEX_SLOTS)
        slots *= 2;
    lookup_index.mask = slots - 1;
    std::memset(lookup_index.slots, 0, slots * sizeof lookup_index.slots[0]);
    for (std::size_t i = 0; i < count; ++i) {
        const char *entry = lookup_index.entries[i];
        const char *equals = std::strchr(entry, '=');
        // An entry without "=" names nothing, and neither does "=" first.
        if (equals == nullptr || equals == entry)
            continue;
        auto length = static_cast<std::size_t>(equals - entry);
        std::uint64_t hash = hash_bytes(entry, length);
        index_slot &slot = find_slot(entry, length, hash);
        // The first entry of a name is the one that counts.
        if (slot.entry == nullptr)
            slot = {entry, static_cast<std::uint32_t>(hash >> 32), length, std::strlen(equals + 1)};
    }
}

// The value of the entry named `name`, of `length` bytes, by going through
// the entries one by one; nullptr when the name is not set.
[[gnu::noinline]] const char *find_listed_value(const char *name, std::size_t length, std::size_t &value_length)
{
    if (std::memchr(name, '=', length) != nullptr)
        return nullptr;
    for (const char *const *entry = lookup_index.entries; *entry != nullptr; ++entry)
        if (entry_is_named(*entry, name, length)) {
            value_length = std::strlen(*entry + length + 1);
            return *entry + length + 1;
        }
    return nullptr;
}

} // namespace

const char *find_variable(const char *name, std::size_t length, std::size_t &value_length)
{
    if (length == 0)
        return nullptr;
    if (lookup_index.mode == index_mode::Unbuilt)
        build_index();
    if (lookup_index.mode != index_mode::Indexed)
        return find_listed_value(name, length, value_length);
    const index_slot &slot = find_slot(name, length, hash_bytes(name, length));
    value_length = slot.value_length;
    return slot.entry != nullptr ? slot.entry + length + 1 : nullptr;
}

void use_environment(const char *const *entries)
{
    lookup_index.entries = entries;
    lookup_index.mode = index_mode::Unbuilt;
}

unsigned long GetEnvironmentVariableA(const char *name, char *buffer, unsigned long size)
{
    std::size_t length = std::strlen(name);
    std::size_t value_length = 0;
    const char *value = find_variable(name, length, value_length);
    if (value == nullptr)
        return 0;
    if (value_length + 1 > size)
        return static_cast<unsigned long>(value_length + 1);
    copy_value(buffer, value, value_length + 1);
    return static_cast<unsigned long>(value_length);
}

#else

#include "expand/expand.hpp"

// Windows answers from the process's own environment.
void use_environment(const char *const * /*entries*/) {}

#endif
