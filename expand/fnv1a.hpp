// FNV-1a, 64 bits: a quick fingerprint of a short text, for the tables and
// comparisons that need no key of their own (the lookup's hash, which
// names chosen in advance must not defeat, is keyed per process instead).
#pragma once

#include <cstddef>
#include <cstdint>

inline std::uint64_t fnv1a(const char *text, std::size_t length)
{
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(text[i]);
        hash *= 0x100000001b3u;
    }
    return hash;
}
