// Copies and comparisons of the few bytes that most names, values and runs
// between placeholders are. A library call costs more than such a copy, and
// its length changes from one call to the next with no pattern: here a
// length up to sixteen takes two loads and two stores that may overlap,
// never a byte outside [from, from + length).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

template <typename Word>
Word load_bytes(const char *from)
{
    Word word;
    std::memcpy(&word, from, sizeof word);
    return word;
}

template <typename Word>
void copy_ends(char *to, const char *from, std::size_t length)
{
    Word first = load_bytes<Word>(from);
    Word last = load_bytes<Word>(from + length - sizeof(Word));
    std::memcpy(to, &first, sizeof first);
    std::memcpy(to + length - sizeof(Word), &last, sizeof last);
}

inline void copy_bytes(char *to, const char *from, std::size_t length)
{
    if (length > 16)
        std::memcpy(to, from, length);
    else if (length >= 8)
        copy_ends<std::uint64_t>(to, from, length);
    else if (length >= 4)
        copy_ends<std::uint32_t>(to, from, length);
    else
        for (std::size_t at = 0; at < length; ++at)
            to[at] = from[at];
}

template <typename Word>
bool same_ends(const char *a, const char *b, std::size_t length)
{
    return load_bytes<Word>(a) == load_bytes<Word>(b) &&
           load_bytes<Word>(a + length - sizeof(Word)) == load_bytes<Word>(b + length - sizeof(Word));
}

inline bool same_bytes(const char *a, const char *b, std::size_t length)
{
    if (length > 16)
        return std::memcmp(a, b, length) == 0;
    if (length >= 8)
        return same_ends<std::uint64_t>(a, b, length);
    if (length >= 4)
        return same_ends<std::uint32_t>(a, b, length);
    for (std::size_t at = 0; at < length; ++at)
        if (a[at] != b[at])
            return false;
    return true;
}
