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

struct environment_index {
    const char *const *entries = nullptr;
    bool chosen = false;
    bool built = false;
    bool indexed = false;
    std::size_t mask = 0;
    // Entry number plus one; 0 marks an empty slot.
    std::uint32_t slots[INDEX_SLOTS] = {};
};

environment_index lookup_index;

std::uint64_t hash_name(const char *name, std::size_t length)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(name[i]);
        hash *= 1099511628211ull;
    }
    return hash ^ (hash >> 29);
}

// The length of an entry's name, or 0 for an entry without "=".
std::size_t entry_name_length(const char *entry)
{
    const char *equals = std::strchr(entry, '=');
    return equals != nullptr ? static_cast<std::size_t>(equals - entry) : 0;
}

bool entry_is_named(const char *entry, const char *name, std::size_t length)
{
    return std::memcmp(entry, name, length) == 0 && entry[length] == '=';
}

// The slot that holds `name`, or the empty slot where it would go.
std::uint32_t &find_slot(const char *name, std::size_t length)
{
    std::size_t slot = hash_name(name, length) & lookup_index.mask;
    while (lookup_index.slots[slot] != 0 && !entry_is_named(lookup_index.entries[lookup_index.slots[slot] - 1], name, length))
        slot = (slot + 1) & lookup_index.mask;
    return lookup_index.slots[slot];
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
        std::size_t length = entry_name_length(lookup_index.entries[i]);
        if (length == 0)
            continue;
        std::uint32_t &slot = find_slot(lookup_index.entries[i], length);
        // The first entry of a name is the one that counts.
        if (slot == 0)
            slot = static_cast<std::uint32_t>(i + 1);
    }
}

const char *find_entry(const char *name, std::size_t length)
{
    if (!lookup_index.chosen)
        use_environment(environ);
    if (!lookup_index.built)
        build_index();
    if (lookup_index.indexed) {
        std::uint32_t slot = find_slot(name, length);
        return slot != 0 ? lookup_index.entries[slot - 1] : nullptr;
    }
    for (const char *const *entry = lookup_index.entries; *entry != nullptr; ++entry)
        if (entry_is_named(*entry, name, length))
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
    std::size_t length = std::strlen(name);
    if (length == 0 || std::memchr(name, '=', length) != nullptr)
        return 0;
    const char *entry = find_entry(name, length);
    if (entry == nullptr)
        return 0;
    const char *value = entry + length + 1;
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
