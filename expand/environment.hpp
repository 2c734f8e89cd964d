// The environment that placeholders are looked up in, built once at start
// and handed to the expansion. On POSIX systems it is an index of
// "NAME=value" entries; on Windows the system's own call answers, and only
// the value buffer is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "expand/bytes.hpp"
#include "expand/lookup.hpp"

// A variable that can be looked up: the first entry of its name. One cache
// line: in a large environment a lookup waits on the memory of each line it
// reads, and a name of up to 32 bytes with a short value needs no other.
struct alignas(64) indexed_variable {
    // The name's first sixteen bytes, zero after its end: names are told
    // apart by two word comparisons, without reading the entry.
    std::uint64_t key[2];
    // In a name of 17 to 32 bytes, the bytes after the key, zero after its
    // end; a longer name is compared in its entry.
    char name_tail[16];
    const char *entry;
    std::uint32_t name_length;
    // Cut down to UINT32_MAX, which is as unusable as the full length.
    std::uint32_t value_length;
    // A value shorter than sixteen bytes, zero after its end, so that all
    // sixteen may be read.
    char short_value[16];
};

static_assert(sizeof(indexed_variable) == 64, "a variable's record is one cache line");

// Room for an ordinary environment, up to half as many names as slots, so
// that probe runs stay short. A larger one gets a table of its own size.
inline constexpr std::size_t SMALL_INDEX_SLOTS = 1024;

// Windows holds a value of at most 32,767 UTF-16 units, its NUL included;
// the system's call copies one into a buffer of that size. Wine holds one
// unit more, which a buffer of this size takes too.
inline constexpr std::size_t WINDOWS_VALUE_UNITS = 32768;
// The longest value the process's environment can give, in the UTF-8 that
// the tool writes: a run's limit above it is this one. On Windows, 32,766
// units of three bytes each.
#ifdef _WIN32
inline constexpr std::size_t PLATFORM_VALUE_MAX = (WINDOWS_VALUE_UNITS - 2) * 3;
#else
inline constexpr std::size_t PLATFORM_VALUE_MAX = SIZE_MAX;
#endif

// What a record that points into itself derives from: a copy would point
// into the original.
struct never_copied {
    never_copied() = default;
    never_copied(const never_copied &) = delete;
    never_copied &operator=(const never_copied &) = delete;
};

// One per run (or per test); never copied, since `slots` may point into it.
// Every member starts zero, so that a record of the process's own takes no
// room in the binary's initialised data.
struct environment : never_copied {
    // The table of an ordinary environment, first: its records are aligned
    // to cache lines.
    indexed_variable small_indexed[SMALL_INDEX_SLOTS / 2] = {};
    const char *const *entries = nullptr;
    // The hash table: in each slot the number of a variable, counting from
    // 1, or 0 when empty; the variables lie in entry order. A slot is small,
    // so that the table stays small enough to fill fast and to stay in the
    // caches. small_slots and small_indexed, a mapped table, or nullptr when
    // none could be had: the entries are then searched one by one.
    std::uint32_t *slots = nullptr;
    indexed_variable *indexed = nullptr;
    std::size_t slot_mask = 0;
    std::size_t mapped_bytes = 0;
    // The hash's key, drawn once per process, so that no set of names
    // chosen in advance lands in one probe run.
    std::uint64_t hash_seed[2] = {};
    // 64 less the bits of a slot's number, once loaded.
    unsigned slot_shift = 0;
    std::uint32_t small_slots[SMALL_INDEX_SLOTS] = {};
#ifdef _WIN32
    // Where the system's wide call copies a name and a value, and the
    // value in UTF-8, up to the longest that the call can give.
    wchar_t wide_name[NAME_BUF_SIZE] = {};
    wchar_t wide_value[WINDOWS_VALUE_UNITS] = {};
    char value_copy[WINDOWS_VALUE_UNITS * 3] = {};
#endif
};

// Makes `variables` answer from the process's own environment.
void load_process_environment(environment &variables);

// POSIX: makes `variables` answer from `entries`, "NAME=value" strings ending
// with a null pointer, which must stay unchanged while they are in use.
void load_environment(environment &variables, const char *const *entries);
// Gives back a table that a large environment was given.
void unload_environment(environment &variables);

// A variable's value: `length` bytes at `text`, of which `readable` (at
// least `length`) may be read; `text` is nullptr when it is not set. A
// value that could not be copied is told by its length alone, with
// `readable` 0: it is never used; `not_utf16` says that it was not text
// (Windows: a value with a lone surrogate, which has no UTF-8 form).
struct variable_value {
    const char *text;
    std::size_t length;
    std::size_t readable;
    bool not_utf16 = false;
};

// The value of the first variable named by the `length` bytes at `name`; a
// name that holds "=" is never set. A value longer than `value_max`, which
// the caller will not use, may be told by its length alone.
// Preconditions: the name is 1 to 127 bytes long, and `readable` is 0 or at
// least `length`, with that many bytes readable at `name`: from sixteen on
// the name's key is loaded in two fixed words instead of being copied.
variable_value find_variable(environment &variables, const char *name, std::size_t length, std::size_t readable,
                             std::size_t value_max);

// A table this large no longer stays in a core's own caches while a
// template streams past it, and each of its lookups waits on memory twice:
// for the name's slot, then for its variable.
inline constexpr std::size_t FAR_TABLE_BYTES = std::size_t{1} << 20;

// Whether the variables lie in such a table. Only a mapped table can.
inline bool variables_in_far_memory(const environment &variables)
{
    return variables.mapped_bytes >= FAR_TABLE_BYTES;
}

// Lookups asked for ahead of time, in two steps, so that the waits of many
// overlap: ask_for_slot starts loading the line of the slot where the
// search for a name begins and gives that slot's place; ask_for_variable,
// once that line has come, starts loading the variable the slot holds.
// Neither changes what a lookup finds.
// Preconditions: those of find_variable, and variables_in_far_memory: the
// caller decides once per run whether asking ahead pays.
std::size_t ask_for_slot(const environment &variables, const char *name, std::size_t length, std::size_t readable);
void ask_for_variable(const environment &variables, std::size_t slot);
