// What the two halves of the POSIX environment share: a name's key and
// hash, and how a record is told to hold a name. Loading the table runs once
// a run and is built for size (environment_index_posix.cpp); the lookups run
// for every placeholder and are built for speed (environment_posix.cpp).
// Nothing outside those two files includes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "expand/bytes.hpp"
#include "expand/environment.hpp"

namespace environment_index {

inline constexpr std::uint64_t HASH_MULTIPLIER = 0x9e3779b97f4a7c15ull;

// The high and low halves of a full product, folded together: every bit of
// either factor moves the result, and with a secret in one factor no set of
// inputs collides for every secret. Without a 128-bit type the halves come
// from 32-bit products.
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b)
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
alignas(16) inline constexpr unsigned char KEEP_MASKS[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct name_key {
    std::uint64_t low;
    std::uint64_t high;
};

// The name's first sixteen bytes, zero after its end. Where sixteen bytes
// may be read that takes two fixed loads and a mask: in a template full of
// placeholders the length changes from one to the next with no pattern, and
// no decision here depends on it.
inline name_key key_of(const char *name, std::size_t length, std::size_t readable)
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
inline std::uint64_t hash_of(const environment &variables, name_key key, const char *name, std::size_t length)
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
inline bool is_named(const indexed_variable &variable, name_key key, const char *name, std::size_t length,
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
inline std::size_t home_slot(const environment &variables, name_key key, const char *name, std::size_t length)
{
    return static_cast<std::size_t>(hash_of(variables, key, name, length) >> variables.slot_shift);
}

} // namespace environment_index
