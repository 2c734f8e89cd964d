// Conversions between UTF-16, the text of Windows' own calls, and UTF-8,
// the text the tool works in. Plain functions over fixed buffers, built on
// every system so that their rules are tested where the tests run; only
// the Windows build calls them. A unit is one UTF-16 code unit, held in a
// wchar_t (16 bits on Windows, and never above 0xFFFF elsewhere).
#pragma once

#include <cstddef>
#include <cstdint>

// What a conversion does with a surrogate that has no partner: a value
// that holds one is not text, and is refused; a file name that holds one
// is still a name, and is kept as the three bytes that encode its number,
// so that the name converted back is the name the system gave.
enum class lone_surrogates { Refused, Kept };

// What a conversion gives back when its input is not valid in its
// encoding, or its output does not fit.
inline constexpr std::size_t NOT_CONVERTED = SIZE_MAX;

// The longest UTF-8 form of one UTF-16 unit: a pair of units is four bytes.
inline constexpr std::size_t UTF8_BYTES_PER_UNIT = 3;

// Writes the UTF-8 form of the `count` units at `units` to `bytes`, which
// has room for `capacity` bytes, and gives its length, or NOT_CONVERTED.
// With `crlf_as_lf`, a carriage return followed by a line feed is written
// as the line feed alone (a text-mode writer makes the pair again).
std::size_t utf16_to_utf8(const wchar_t *units, std::size_t count, char *bytes, std::size_t capacity,
                          lone_surrogates lone, bool crlf_as_lf = false);

// Writes the UTF-16 form of the `length` bytes at `bytes` to `units`, which
// has room for `capacity` units, and gives its count, or NOT_CONVERTED
// when the bytes are not UTF-8 (an overlong form, a number past U+10FFFF,
// a sequence cut short; an encoded surrogate unless `lone` keeps them).
std::size_t utf8_to_utf16(const char *bytes, std::size_t length, wchar_t *units, std::size_t capacity,
                          lone_surrogates lone);

// The first character of the `length` bytes at `bytes` (at least one):
// its number in `code_point` and the bytes it takes. A sequence that the
// bytes cut short gives 0, so that its start can wait for the rest; a
// byte that starts no valid sequence gives 1 with U+FFFD in `code_point`.
// Encoded surrogates are invalid here.
std::size_t next_utf8_character(const char *bytes, std::size_t length, std::uint32_t &code_point);
