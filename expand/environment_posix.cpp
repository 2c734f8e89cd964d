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

// Every byte of the name counts, read in a few fixed loads that may
// overlap: whole words from the start and the last word; a short name in
// two halves or three bytes.
std::uint64_t hash_name(const char *name, std::size_t length)
{
    std::uint64_t hash = length;
    if (length >= 8) {
        for (std::size_t at = 0; at + 8 < length; at += 8)
            hash = (hash ^ load_bytes<std::uint64_t>(name + at)) * HASH_MULTIPLIER;
        hash ^= load_bytes<std::uint64_t>(name + length - 8);
    } else if (length >= 4) {
        hash ^= load_bytes<std::uint32_t>(name) | std::uint64_t{load_bytes<std::uint32_t>(name + length - 4)} << 32;
    } else {
        hash ^= static_cast<unsigned char>(name[0]) << 8 | static_cast<unsigned char>(name[length / 2]) << 16 |
                static_cast<unsigned>(static_cast<unsigned char>(name[length - 1])) << 24;
    }
    return hash;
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
        std::size_t at = slot_of(variables, hash_name(*entry, name_length));
        while (variables.slots[at].entry != nullptr && (variables.slots[at].name_length != name_length ||
                                                        !same_bytes(variables.slots[at].entry, *entry, name_length)))
            at = (at + 1) & variables.slot_mask;
        if (variables.slots[at].entry != nullptr)
            continue;
        std::size_t value_length = std::strlen(equals + 1);
        variables.slots[at] = {*entry, static_cast<std::uint32_t>(name_length),
                               static_cast<std::uint32_t>(value_length < UINT32_MAX ? value_length : UINT32_MAX)};
    }
}

// Without a table: the entries one by one, with the same answers.
const char *find_listed(const environment &variables, const char *name, std::size_t length, std::size_t &value_length)
{
    if (std::memchr(name, '=', length) != nullptr)
        return nullptr;
    for (const char *const *entry = variables.entries; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
            value_length = std::strlen(*entry + length + 1);
            return *entry + length + 1;
        }
    return nullptr;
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

const char *find_variable(environment &variables, const char *name, std::size_t length, std::size_t &value_length)
{
    assert(length > 0 && length < NAME_BUF_SIZE);
    if (variables.slots == nullptr)
        return find_listed(variables, name, length, value_length);
    for (std::size_t at = slot_of(variables, hash_name(name, length));; at = (at + 1) & variables.slot_mask) {
        const environment_slot &slot = variables.slots[at];
        if (slot.entry == nullptr)
            return nullptr;
        if (slot.name_length == length && same_bytes(slot.entry, name, length)) {
            value_length = slot.value_length;
            return slot.entry + length + 1;
        }
    }
}
