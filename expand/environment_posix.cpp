// The environment on POSIX systems: an open-addressing hash table of the
// entries, at most half full, so that a lookup costs the same however many
// variables are set. An ordinary environment fits the table inside the
// environment record; a larger one (Linux passes up to about 200,000
// entries) gets a table of its size, mapped once at start.
#include <cassert>
#include <cstring>
#include <sys/mman.h>

#include "expand/environment.hpp"

extern "C" char **environ;

namespace {

constexpr std::uint64_t HASH_MULTIPLIER = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t HASH_MULTIPLIER_HIGH = 0xbf58476d1ce4e5b9ull;

// Byte i of the sixteen at `16 - kept` is all ones when i < kept: ANDed
// with sixteen bytes of a name it keeps the name and clears what follows.
alignas(16) constexpr unsigned char KEEP_MASKS[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct name_key {
    std::uint64_t low;
    std::uint64_t high;
};

// The name's first sixteen bytes, zero after its end. Where sixteen bytes
// may be read that takes two fixed loads and a mask: in a template full of
// placeholders the length changes from one to the next with no pattern, and
// no decision here depends on it.
name_key key_of(const char *name, std::size_t length, std::size_t readable)
{
    std::size_t kept = length < 16 ? length : 16;
    char padded[16] = {};
    if (readable < 16) {
        std::memcpy(padded, name, kept);
        name = padded;
    }
    const char *mask = reinterpret_cast<const char *>(KEEP_MASKS) + 16 - kept;
    assert(name == padded || readable >= 16);
    return {load_bytes<std::uint64_t>(name) & load_bytes<std::uint64_t>(mask),
            load_bytes<std::uint64_t>(name + 8) & load_bytes<std::uint64_t>(mask + 8)};
}

// Every byte of the name counts: the key, and in a longer name the words
// after it, read in fixed loads of which the last may overlap.
std::uint64_t hash_of(name_key key, const char *name, std::size_t length)
{
    std::uint64_t hash = (key.low ^ (key.high * HASH_MULTIPLIER_HIGH) ^ length) * HASH_MULTIPLIER;
    if (length > 16) {
        for (std::size_t at = 16; at + 8 < length; at += 8)
            hash = (hash ^ load_bytes<std::uint64_t>(name + at)) * HASH_MULTIPLIER;
        hash = (hash ^ load_bytes<std::uint64_t>(name + length - 8)) * HASH_MULTIPLIER;
    }
    return hash;
}

bool slot_is_named(const environment_slot &slot, name_key key, const char *name, std::size_t length)
{
    return slot.key[0] == key.low && slot.key[1] == key.high && slot.name_length == length &&
           (length <= 16 || same_bytes(slot.entry + 16, name + 16, length - 16));
}

// The slot a hash points to: the top bits of one more multiplication, which
// depend on every bit of the hash.
std::size_t slot_of(const environment &variables, std::uint64_t hash)
{
    return static_cast<std::size_t>((hash * HASH_MULTIPLIER) >> variables.slot_shift);
}

// Slots for `count` entries: a power of two, at least twice the count.
std::size_t slots_for(std::size_t count)
{
    std::size_t slots = 64;
    while (slots < 2 * count)
        slots *= 2;
    return slots;
}

environment_slot *table_for(environment &variables, std::size_t slots)
{
    if (slots <= SMALL_INDEX_SLOTS) {
        std::memset(variables.small_index, 0, slots * sizeof(environment_slot));
        return variables.small_index;
    }
    // Fresh anonymous pages are zero; the whole table is filled at once,
    // for less than a fault per page costs.
    std::size_t bytes = slots * sizeof(environment_slot);
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;
#endif
    // An anonymous mapping takes no file, and -1 says so.
    // cppcheck-suppress invalidFunctionArg
    void *table = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (table == MAP_FAILED)
        return nullptr;
    variables.mapped_bytes = bytes;
    return static_cast<environment_slot *>(table);
}

// No indexed name holds "=", so a name that does is never found.
// Places every entry whose name can be looked up: one with "=" after a
// name of 1 to 127 bytes. The first entry of a name is the one that counts.
void fill_index(environment &variables)
{
    for (const char *const *entry = variables.entries; *entry != nullptr; ++entry) {
        const char *equals = std::strchr(*entry, '=');
        if (equals == nullptr || equals == *entry || equals - *entry >= static_cast<std::ptrdiff_t>(NAME_BUF_SIZE))
            continue;
        auto name_length = static_cast<std::size_t>(equals - *entry);
        name_key key = key_of(*entry, name_length, name_length);
        std::size_t at = slot_of(variables, hash_of(key, *entry, name_length));
        while (variables.slots[at].entry != nullptr && !slot_is_named(variables.slots[at], key, *entry, name_length))
            at = (at + 1) & variables.slot_mask;
        if (variables.slots[at].entry != nullptr)
            continue;
        std::size_t value_length = std::strlen(equals + 1);
        environment_slot &slot = variables.slots[at];
        slot = {{key.low, key.high},
                *entry,
                static_cast<std::uint32_t>(name_length),
                static_cast<std::uint32_t>(value_length < UINT32_MAX ? value_length : UINT32_MAX),
                {}};
        if (value_length < sizeof slot.short_value)
            std::memcpy(slot.short_value, equals + 1, value_length);
    }
}

// Without a table: the entries one by one, with the same answers.
variable_value find_listed(const environment &variables, const char *name, std::size_t length)
{
    if (std::memchr(name, '=', length) != nullptr)
        return {nullptr, 0, 0};
    for (const char *const *entry = variables.entries; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
            std::size_t value_length = std::strlen(*entry + length + 1);
            return {*entry + length + 1, value_length, value_length};
        }
    return {nullptr, 0, 0};
}

} // namespace

void load_environment(environment &variables, const char *const *entries)
{
    unload_environment(variables);
    variables.entries = entries;
    std::size_t count = 0;
    while (entries[count] != nullptr)
        ++count;
    std::size_t slots = slots_for(count);
    variables.slots = table_for(variables, slots);
    if (variables.slots == nullptr)
        return;
    variables.slot_mask = slots - 1;
    variables.slot_shift = 64;
    for (std::size_t left = slots; left > 1; left /= 2)
        --variables.slot_shift;
    fill_index(variables);
}

void load_process_environment(environment &variables)
{
    load_environment(variables, environ);
}

void unload_environment(environment &variables)
{
    if (variables.mapped_bytes > 0)
        munmap(variables.slots, variables.mapped_bytes);
    variables.slots = nullptr;
    variables.mapped_bytes = 0;
}

variable_value find_variable(environment &variables, const char *name, std::size_t length, std::size_t readable)
{
    assert(length > 0 && length < NAME_BUF_SIZE);
    if (variables.slots == nullptr)
        return find_listed(variables, name, length);
    name_key key = key_of(name, length, readable);
    for (std::size_t at = slot_of(variables, hash_of(key, name, length));; at = (at + 1) & variables.slot_mask) {
        const environment_slot &slot = variables.slots[at];
        if (slot.entry == nullptr)
            return {nullptr, 0, 0};
        if (slot_is_named(slot, key, name, length)) {
            if (slot.value_length < sizeof slot.short_value)
                return {slot.short_value, slot.value_length, sizeof slot.short_value};
            return {slot.entry + length + 1, slot.value_length, slot.value_length};
        }
    }
}
