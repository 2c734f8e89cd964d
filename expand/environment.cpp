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
// A small environment gets room enough that its names rarely share a slot.
constexpr std::size_t INDEX_SLOTS_MIN = 256;
// How many hash seeds are tried for an index with no name out of place, and
// up to how many names that is worth trying: past a few dozen, some names
// share a slot whatever the seed.
constexpr std::uint64_t HASH_SEEDS_TRIED = 16;
constexpr std::size_t SEEDED_ENTRIES_MAX = 32;

// One slot of the index. A slot without an entry is empty.
struct index_slot {
    // The name's first sixteen bytes, zero after its end: a lookup tells
    // names apart in two word comparisons, without reading the entry.
    std::uint64_t key[2];
    const char *entry;
    std::uint32_t name_length;
    // The value's length, found once when the index is built.
    std::uint32_t value_length;
    // A copy of a value shorter than sixteen bytes, with its NUL: read from
    // here it may be copied in one fixed sixteen-byte move.
    char short_value[16];
};

enum class index_mode { Unbuilt, Indexed, Unindexed };

struct environment_index {
    // The entries answered from; the process's own until told otherwise.
    const char *const *entries = nullptr;
    index_mode mode = index_mode::Unbuilt;
    unsigned shift = 64;
    std::size_t mask = 0;
    std::uint64_t seed = 0;
    index_slot slots[INDEX_SLOTS] = {};
};

environment_index lookup_index;

std::uint64_t load_8(const char *text)
{
    std::uint64_t word;
    std::memcpy(&word, text, sizeof word);
    return word;
}

// Byte i of the sixteen at `16 - length` is all ones when i < length: ANDed
// with sixteen bytes of a name it keeps the name and clears what follows.
alignas(32) constexpr unsigned char name_masks[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The first min(length, 16) bytes of a name, zero after them, in two words.
struct name_key {
    std::uint64_t low;
    std::uint64_t high;
};

// Reads sixteen bytes whatever the length: the caller knows they can be
// read. No decision depends on the length, which in a template full of
// placeholders changes from one to the next with no pattern.
name_key key_in_place(const char *name, std::size_t length)
{
    const char *mask = reinterpret_cast<const char *>(name_masks) + 16 - (length < 16 ? length : 16);
    return {load_8(name) & load_8(mask), load_8(name + 8) & load_8(mask + 8)};
}

name_key key_of(const char *name, std::size_t length)
{
    char padded[16] = {};
    std::memcpy(padded, name, length < 16 ? length : 16);
    return key_in_place(padded, 16 < length ? 16 : length);
}

// Multiplications of the two words side by side, not a chain; the bytes
// past sixteen, in the rare longer name, are folded in after.
std::uint64_t hash_of(name_key key, const char *name, std::size_t length)
{
    constexpr std::uint64_t multiplier = 0x9e3779b97f4a7c15ull;
    std::uint64_t hash =
        (key.low ^ (key.high * 0xbf58476d1ce4e5b9ull) ^ (length + lookup_index.seed * 0x94d049bb133111ebull)) *
        multiplier;
    for (std::size_t at = 16; at < length; ++at)
        hash = (hash ^ static_cast<unsigned char>(name[at])) * multiplier;
    return hash;
}

bool entry_is_named(const char *entry, const char *name, std::size_t length)
{
    return std::memcmp(entry, name, length) == 0 && entry[length] == '=';
}

// The slot that holds the name, or the empty slot where it would go. A name
// that holds "=" is never found: no indexed name has one. The slot is
// chosen by the hash's high bits, the best mixed ones.
index_slot &find_slot(name_key key, const char *name, std::size_t length, std::uint64_t hash)
{
    std::size_t slot = static_cast<std::size_t>(hash >> lookup_index.shift);
    for (;;) {
        index_slot &candidate = lookup_index.slots[slot];
        if (candidate.entry == nullptr)
            return candidate;
        if (candidate.key[0] == key.low && candidate.key[1] == key.high && candidate.name_length == length &&
            (length <= 16 || std::memcmp(candidate.entry + 16, name + 16, length - 16) == 0))
            return candidate;
        slot = (slot + 1) & lookup_index.mask;
    }
}

const char *value_in(const index_slot &slot, std::size_t &value_length)
{
    if (slot.entry == nullptr)
        return nullptr;
    value_length = slot.value_length;
    return slot.value_length < sizeof slot.short_value ? slot.short_value : slot.entry + slot.name_length + 1;
}

// Fills the index from the entries with the hash seeded by `seed`, and
// returns how many names did not get the slot their hash chose.
std::size_t fill_index(std::size_t count, std::size_t slots, std::uint64_t seed)
{
    lookup_index.seed = seed;
    std::memset(lookup_index.slots, 0, slots * sizeof lookup_index.slots[0]);
    std::size_t displaced = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char *entry = lookup_index.entries[i];
        const char *equals = std::strchr(entry, '=');
        // An entry without "=" names nothing, and neither does "=" first.
        if (equals == nullptr || equals == entry)
            continue;
        auto length = static_cast<std::size_t>(equals - entry);
        if (length > UINT32_MAX)
            continue;
        // A value this long is unusable, and stays so when its length is cut.
        std::size_t value_length = std::strlen(equals + 1);
        if (value_length > UINT32_MAX)
            value_length = UINT32_MAX;
        name_key key = key_of(entry, length);
        std::uint64_t hash = hash_of(key, entry, length);
        index_slot &slot = find_slot(key, entry, length, hash);
        // The first entry of a name is the one that counts.
        if (slot.entry != nullptr)
            continue;
        if (&slot != &lookup_index.slots[hash >> lookup_index.shift])
            ++displaced;
        slot.key[0] = key.low;
        slot.key[1] = key.high;
        slot.entry = entry;
        slot.name_length = static_cast<std::uint32_t>(length);
        slot.value_length = static_cast<std::uint32_t>(value_length);
        if (value_length < sizeof slot.short_value)
            std::memcpy(slot.short_value, equals + 1, value_length + 1);
    }
    return displaced;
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
    std::size_t slots = INDEX_SLOTS_MIN;
    unsigned shift = 64;
    for (std::size_t s = slots; s > 1; s /= 2)
        --shift;
    while (slots < 4 * count && slots < INDEX_SLOTS) {
        slots *= 2;
        --shift;
    }
    lookup_index.mask = slots - 1;
    lookup_index.shift = shift;
    // A name that misses its slot costs a second probe, and a branch that
    // goes one way or the other with no pattern as names follow each other
    // in a template: a few other seeds are tried for an index where every
    // name sits where its hash points, as a small environment's can.
    std::uint64_t best_seed = 0;
    std::size_t best_displaced = fill_index(count, slots, best_seed);
    for (std::uint64_t seed = 1; seed < HASH_SEEDS_TRIED && best_displaced > 0 && count <= SEEDED_ENTRIES_MAX; ++seed) {
        std::size_t displaced = fill_index(count, slots, seed);
        if (displaced < best_displaced) {
            best_displaced = displaced;
            best_seed = seed;
        }
    }
    if (lookup_index.seed != best_seed)
        fill_index(count, slots, best_seed);
}

// The value of the entry named `name`, of `length` bytes, by going through
// the entries one by one; nullptr when the name is not set. A short value is
// given as a copy, as the index gives it, so that it too may be read sixteen
// bytes far.
[[gnu::noinline]] const char *find_listed_value(const char *name, std::size_t length, std::size_t &value_length)
{
    static char short_value[sizeof index_slot::short_value];
    if (std::memchr(name, '=', length) != nullptr)
        return nullptr;
    for (const char *const *entry = lookup_index.entries; *entry != nullptr; ++entry)
        if (entry_is_named(*entry, name, length)) {
            const char *value = *entry + length + 1;
            value_length = std::strlen(value);
            if (value_length >= sizeof short_value)
                return value;
            std::memcpy(short_value, value, value_length + 1);
            return short_value;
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
    name_key key = key_of(name, length);
    return value_in(find_slot(key, name, length, hash_of(key, name, length)), value_length);
}

const char *find_variable_in_place(const char *name, std::size_t length, std::size_t &value_length)
{
    if (length == 0 || lookup_index.mode != index_mode::Indexed)
        return find_variable(name, length, value_length);
    name_key key = key_in_place(name, length);
    return value_in(find_slot(key, name, length, hash_of(key, name, length)), value_length);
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
    std::memcpy(buffer, value, value_length + 1);
    return static_cast<unsigned long>(value_length);
}

#else

#include "expand/expand.hpp"

// Windows answers from the process's own environment.
void use_environment(const char *const * /*entries*/) {}

#endif
