// The environment layer for POSIX systems. Lookups go through an index of
// the environment built at the first lookup, so that a lookup costs the same
// however many variables are set: an open-addressing hash table of entry
// numbers. An environment too large for the table is searched entry by entry
// instead, with the same answers.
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

// One slot of the index. A slot whose entry is 0 is empty.
struct index_slot {
    // Entry number plus one.
    std::uint32_t entry;
    // The high bits of the name's hash: most probes that meet another name
    // are told apart here, without reading that entry.
    std::uint32_t hash_check;
};

struct environment_index {
    const char *const *entries = nullptr;
    bool chosen = false;
    bool built = false;
    bool indexed = false;
    std::size_t mask = 0;
    index_slot slots[INDEX_SLOTS] = {};
};

environment_index lookup_index;

// A name as the lookup sees it: its length, whether it holds "=" (then it
// is never set), and its hash, all taken in one pass.
struct name_key {
    std::size_t length;
    bool has_equals;
    std::uint64_t hash;
};

// Eight bytes at a time: a byte-by-byte hash is one long chain of
// multiplications, and lookups are on the hot path of templates that are
// mostly placeholders.
std::uint64_t hash_bytes(const char *text, std::size_t length)
{
    constexpr std::uint64_t multiplier = 0x9e3779b97f4a7c15ull;
    std::uint64_t hash = length * multiplier;
    std::size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text + at, sizeof word);
        hash = (hash ^ word) * multiplier;
        hash ^= hash >> 32;
    }
    std::uint64_t tail = 0;
    for (; at < length; ++at)
        tail = tail << 8 | static_cast<unsigned char>(text[at]);
    hash = (hash ^ tail) * multiplier;
    hash ^= hash >> 29;
    hash *= 0xbf58476d1ce4e5b9ull;
    return hash ^ (hash >> 32);
}

// The key of the name that ends at `terminator` or NUL.
name_key key_of(const char *name, char terminator)
{
    std::size_t length = 0;
    bool has_equals = false;
    for (; name[length] != terminator && name[length] != '\0'; ++length)
        has_equals |= name[length] == '=';
    return {length, has_equals, hash_bytes(name, length)};
}

bool entry_is_named(const char *entry, const char *name, std::size_t length)
{
    return std::memcmp(entry, name, length) == 0 && entry[length] == '=';
}

// The slot that holds the name, or the empty slot where it would go.
index_slot &find_slot(const char *name, const name_key &key)
{
    auto hash_check = static_cast<std::uint32_t>(key.hash >> 32);
    std::size_t slot = key.hash & lookup_index.mask;
    for (;;) {
        index_slot &candidate = lookup_index.slots[slot];
        if (candidate.entry == 0)
            return candidate;
        if (candidate.hash_check == hash_check && entry_is_named(lookup_index.entries[candidate.entry - 1], name, key.length))
            return candidate;
        slot = (slot + 1) & lookup_index.mask;
    }
}

void build_index()
{
    lookup_index.built = true;
    std::size_t count = 0;
    while (lookup_index.entries[count] != nullptr)
        ++count;
    lookup_index.indexed = count <= INDEXED_ENTRIES_MAX;
    if (!lookup_index.indexed)
        return;
    std::size_t slots = 16;
    while (slots < 2 * count)
        slots *= 2;
    lookup_index.mask = slots - 1;
    std::memset(lookup_index.slots, 0, slots * sizeof lookup_index.slots[0]);
    for (std::size_t i = 0; i < count; ++i) {
        const char *entry = lookup_index.entries[i];
        name_key key = key_of(entry, '=');
        // An entry without "=" names nothing.
        if (key.length == 0 || entry[key.length] != '=')
            continue;
        index_slot &slot = find_slot(entry, key);
        // The first entry of a name is the one that counts.
        if (slot.entry == 0)
            slot = {static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(key.hash >> 32)};
    }
}

const char *find_entry(const char *name, const name_key &key)
{
    if (!lookup_index.chosen)
        use_environment(environ);
    if (!lookup_index.built)
        build_index();
    if (lookup_index.indexed) {
        index_slot &slot = find_slot(name, key);
        return slot.entry != 0 ? lookup_index.entries[slot.entry - 1] : nullptr;
    }
    for (const char *const *entry = lookup_index.entries; *entry != nullptr; ++entry)
        if (entry_is_named(*entry, name, key.length))
            return *entry;
    return nullptr;
}

} // namespace

void use_environment(const char *const *entries)
{
    lookup_index.entries = entries;
    lookup_index.chosen = true;
    lookup_index.built = false;
}

unsigned long GetEnvironmentVariableA(const char *name, char *buffer, unsigned long size)
{
    name_key key = key_of(name, '\0');
    if (key.length == 0 || key.has_equals)
        return 0;
    const char *entry = find_entry(name, key);
    if (entry == nullptr)
        return 0;
    const char *value = entry + key.length + 1;
    std::size_t value_length = std::strlen(value);
    if (value_length + 1 > size)
        return static_cast<unsigned long>(value_length + 1);
    std::memcpy(buffer, value, value_length + 1);
    return static_cast<unsigned long>(value_length);
}

#else

#include "expand/expand.hpp"

// Windows answers from the process's own environment.
void use_environment(const char *const *) {}

#endif
