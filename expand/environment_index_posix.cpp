// Building the Linux environment's table, once a run: the entries
// indexed by the hash of their names (environment_posix.cpp answers the
// lookups).
#include <cstring>
#include <sys/auxv.h>
#include <sys/mman.h>

#include "expand/environment.hpp"
#include "expand/environment_index_posix.hpp"

extern "C" char **environ;

using environment_index::HASH_MULTIPLIER;
using environment_index::home_slot;
using environment_index::is_named;
using environment_index::key_of;
using environment_index::name_key;

namespace {

constexpr std::uint64_t HASH_MULTIPLIER_HIGH = 0xbf58476d1ce4e5b9ull;

// Sixteen bytes that this process alone knows: the kernel's random bytes
// for the process, and where the kernel gave none the addresses that
// layout randomisation chose.
void draw_hash_seed(std::uint64_t (&seed)[2])
{
    // The auxiliary vector gives the bytes' address as an integer.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const void *random_bytes = reinterpret_cast<const void *>(getauxval(AT_RANDOM));
    if (random_bytes != nullptr) {
        std::memcpy(seed, random_bytes, sizeof seed);
        return;
    }
    int on_stack = 0;
    seed[0] = reinterpret_cast<std::uintptr_t>(&on_stack) * HASH_MULTIPLIER;
    seed[1] = reinterpret_cast<std::uintptr_t>(&draw_hash_seed) * HASH_MULTIPLIER_HIGH;
}

// Slots for `count` entries: a power of two, at least twice the count. An
// environment that fits the record's own table uses all of it: an ordinary
// one then fills a few percent of the slots, nearly every name is found in
// its first slot, and a lookup's probe count, which no branch could
// predict from one random name to the next, stops varying.
std::size_t slots_for(std::size_t count)
{
    if (2 * count <= SMALL_INDEX_SLOTS)
        return SMALL_INDEX_SLOTS;
    std::size_t slots = 64;
    while (slots < 2 * count)
        slots *= 2;
    return slots;
}

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

// Zeroed pages for the table, populated at once, for less than a fault per
// page costs. A table that spans a huge page is aligned to one and asks for
// huge pages: a few faults instead of one per 4 KiB fill it, and lookups all
// over it do not wait on the page walks of its small pages.
void *map_table(std::size_t bytes)
{
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (bytes < HUGE_PAGE_BYTES) {
#ifdef MAP_POPULATE
        flags |= MAP_POPULATE;
#endif
        // An anonymous mapping takes no file, and -1 says so.
        // cppcheck-suppress invalidFunctionArg
        void *table = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (table == MAP_FAILED)
            return nullptr;
        return table;
    }
    // Room for the table from the first huge page boundary on; what lies
    // before and after it is given back.
    std::size_t room = bytes + HUGE_PAGE_BYTES;
    // cppcheck-suppress invalidFunctionArg
    void *mapped = mmap(nullptr, room, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    char *start = static_cast<char *>(mapped);
    std::size_t head = (HUGE_PAGE_BYTES - reinterpret_cast<std::uintptr_t>(start) % HUGE_PAGE_BYTES) % HUGE_PAGE_BYTES;
    // The page size as the kernel gave it, which is what sysconf reads too.
    auto page = static_cast<std::size_t>(getauxval(AT_PAGESZ));
    if (page == 0)
        page = 4096;
    std::size_t kept = (bytes + page - 1) / page * page;
    if (head > 0)
        munmap(start, head);
    if (head + kept < room)
        munmap(start + head + kept, room - head - kept);
    char *table = start + head;
#ifdef MADV_HUGEPAGE
    madvise(table, bytes, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    madvise(table, bytes, MADV_POPULATE_WRITE);
#endif
    return table;
}

// Slots for `count` entries: the environment's own, with room for as many
// variables, or a mapping of as many slots and variables.
bool table_for(environment &variables, std::size_t slots, std::size_t count)
{
    if (slots <= SMALL_INDEX_SLOTS) {
        std::memset(variables.small_slots, 0, slots * sizeof variables.small_slots[0]);
        variables.slots = variables.small_slots;
        variables.indexed = variables.small_indexed;
        return true;
    }
    std::size_t slot_bytes = slots * sizeof variables.slots[0];
    std::size_t bytes = slot_bytes + count * sizeof(indexed_variable);
    // Fresh anonymous pages are zero: every slot starts empty.
    void *table = map_table(bytes);
    if (table == nullptr)
        return false;
    variables.mapped_bytes = bytes;
    variables.slots = static_cast<std::uint32_t *>(table);
    // The slots take a multiple of 256 bytes: the variables after them are
    // aligned.
    variables.indexed = reinterpret_cast<indexed_variable *>(static_cast<char *>(table) + slot_bytes);
    return true;
}

// The record for a name not yet indexed, found from its hash, or nullptr
// when the name has one.
indexed_variable *record_for(environment &variables, name_key key, const char *name, std::size_t length,
                             std::uint32_t count)
{
    std::size_t at = home_slot(variables, key, name, length);
    while (variables.slots[at] != 0 && !is_named(variables.indexed[variables.slots[at] - 1], key, name, length, length))
        at = (at + 1) & variables.slot_mask;
    if (variables.slots[at] != 0)
        return nullptr;
    variables.slots[at] = count + 1;
    return &variables.indexed[count];
}

// No indexed name holds "=", so a name that does is never found.
// Indexes every entry whose name can be looked up: one with "=" after a
// name of 1 to 127 bytes. The first entry of a name is the one that counts.
void fill_index(environment &variables)
{
    std::uint32_t count = 0;
    for (const char *const *entry = variables.entries; *entry != nullptr; ++entry) {
        const char *equals = std::strchr(*entry, '=');
        if (equals == nullptr || equals == *entry || equals - *entry >= static_cast<std::ptrdiff_t>(NAME_BUF_SIZE))
            continue;
        auto name_length = static_cast<std::size_t>(equals - *entry);
        name_key key = key_of(*entry, name_length, name_length);
        indexed_variable *variable = record_for(variables, key, *entry, name_length, count);
        if (variable == nullptr)
            continue;
        ++count;
        std::size_t value_length = std::strlen(equals + 1);
        *variable = {{key.low, key.high},
                     {},
                     *entry,
                     static_cast<std::uint32_t>(name_length),
                     static_cast<std::uint32_t>(value_length < UINT32_MAX ? value_length : UINT32_MAX),
                     {}};
        if (name_length > 16 && name_length <= 32)
            std::memcpy(variable->name_tail, *entry + 16, name_length - 16);
        if (value_length < sizeof variable->short_value)
            std::memcpy(variable->short_value, equals + 1, value_length);
    }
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
    if (!table_for(variables, slots, count))
        return;
    draw_hash_seed(variables.hash_seed);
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
    variables.indexed = nullptr;
    variables.mapped_bytes = 0;
}
