// The environment on Linux: an open-addressing hash table of the
// entries, at most half full, so that a lookup costs the same however many
// variables are set. An ordinary environment fits the table inside the
// environment record; a larger one (Linux passes up to about 200,000
// entries) gets a table of its size, mapped once at start.
#include <cassert>
#include <cstring>
#include <sys/auxv.h>
#include <sys/mman.h>

#include "expand/environment.hpp"

extern "C" char **environ;

namespace {

constexpr std::uint64_t HASH_MULTIPLIER = 0x9e3779b97f4a7c15ull;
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

// The high and low halves of a full product, folded together: every bit of
// either factor moves the result, and with a secret in one factor no set of
// inputs collides for every secret. Without a 128-bit type the halves come
// from 32-bit products.
std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b)
{
#ifdef __SIZEOF_INT128__
    unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
#else
    std::uint64_t a_low = a & 0xffffffffu, a_high = a >> 32, b_low = b & 0xffffffffu, b_high = b >> 32;
    std::uint64_t middle = a_high * b_low + (a_low * b_low >> 32);
    std::uint64_t cross = a_low * b_high + (middle & 0xffffffffu);
    std::uint64_t high = a_high * b_high + (middle >> 32) + (cross >> 32);
    return a * b ^ high;
#endif
}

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
    return {load_bytes<std::uint64_t>(name) & load_bytes<std::uint64_t>(mask),
            load_bytes<std::uint64_t>(name + 8) & load_bytes<std::uint64_t>(mask + 8)};
}

// Every byte of the name counts: the key, and in a longer name the words
// after it, read in fixed loads of which the last may overlap. Each step
// mixes in the process's seed, so which names share a slot differs from one
// run to the next.
std::uint64_t hash_of(const environment &variables, name_key key, const char *name, std::size_t length)
{
    const std::uint64_t(&seed)[2] = variables.hash_seed;
    std::uint64_t hash = fold_multiply(key.low ^ seed[0], key.high ^ seed[1] ^ length);
    if (length > 16) {
        for (std::size_t at = 16; at + 8 < length; at += 8)
            hash = fold_multiply(hash ^ load_bytes<std::uint64_t>(name + at), seed[1] ^ HASH_MULTIPLIER);
        hash = fold_multiply(hash ^ load_bytes<std::uint64_t>(name + length - 8), seed[1] ^ HASH_MULTIPLIER);
    }
    return hash;
}

// A name of up to 32 bytes is compared within the variable's record; only a
// longer one reads its entry. The bytes after the key are compared as a
// second key, in fixed loads where `readable` (0, or at least `length`)
// allows: names of 17 to 20 bytes are common, and a comparison whose path
// depends on the tail's length mispredicts from one name to the next.
bool is_named(const indexed_variable &variable, name_key key, const char *name, std::size_t length,
              std::size_t readable)
{
    if (variable.key[0] != key.low || variable.key[1] != key.high || variable.name_length != length)
        return false;
    if (length <= 16)
        return true;
    if (length > 32)
        return same_bytes(variable.entry + 16, name + 16, length - 16);
    name_key tail = key_of(name + 16, length - 16, readable > 16 ? readable - 16 : 0);
    return load_bytes<std::uint64_t>(variable.name_tail) == tail.low &&
           load_bytes<std::uint64_t>(variable.name_tail + 8) == tail.high;
}

// The slot where the search for a name starts: the top bits of its hash,
// which depend on every bit of the last multiplication. Indexing and
// lookups both start there.
std::size_t home_slot(const environment &variables, name_key key, const char *name, std::size_t length)
{
    return static_cast<std::size_t>(hash_of(variables, key, name, length) >> variables.slot_shift);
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

// Every value is used where the entry holds it, whatever its length.
variable_value find_variable(environment &variables, const char *name, std::size_t length, std::size_t readable,
                             std::size_t /*value_max*/)
{
    assert(length > 0 && length < NAME_BUF_SIZE);
    assert(readable == 0 || readable >= length);
    if (variables.slots == nullptr)
        return find_listed(variables, name, length);
    name_key key = key_of(name, length, readable);
    for (std::size_t at = home_slot(variables, key, name, length);; at = (at + 1) & variables.slot_mask) {
        if (variables.slots[at] == 0)
            return {nullptr, 0, 0};
        const indexed_variable *variable = &variables.indexed[variables.slots[at] - 1];
        if (is_named(*variable, key, name, length, readable)) {
            if (variable->value_length < sizeof variable->short_value)
                return {variable->short_value, variable->value_length, sizeof variable->short_value};
            return {variable->entry + length + 1, variable->value_length, variable->value_length};
        }
    }
}
