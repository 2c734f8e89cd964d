// The random part of the names a run gives the files it makes beside
// others' (a replacement, a spool where no unnamed file can be made). The
// name is created exclusively, so that nothing someone else put there is
// ever opened; being random, it is also one that nobody can take first.
#pragma once

#include <cstddef>
#include <cstdint>

// The characters a name's random part is made of. Where names compare
// without regard to case (Windows), letters of one case only.
inline constexpr char TEMPORARY_NAME_ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr char TEMPORARY_NAME_ALPHABET_ONE_CASE[] = "abcdefghijklmnopqrstuvwxyz0123456789";

// Bits from the kernel's random source for a run's names. Where it cannot
// answer, the time and the process number, which still make a name that the
// exclusive creation keeps from being taken over, only one that could be
// guessed.
std::uint64_t temporary_name_seed();

// Writes `length` characters of `alphabet` (and a NUL after them) for the
// `attempt`th try from `seed`; each attempt gives another name.
template <std::size_t alphabet_size>
void fill_temporary_suffix(char *suffix, std::size_t length, std::uint64_t seed, int attempt,
                           const char (&alphabet)[alphabet_size])
{
    // Odd, so that successive attempts step through every value.
    std::uint64_t value = seed + static_cast<std::uint64_t>(attempt) * 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < length; ++i) {
        suffix[i] = alphabet[value % (alphabet_size - 1)];
        value /= alphabet_size - 1;
    }
    suffix[length] = '\0';
}
