#include "expand/utf16.hpp"

namespace {

constexpr std::uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

bool is_high_surrogate(std::uint32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(std::uint32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Writes `code_point` at `bytes` (room for `capacity` from `at`); the new
// end, or NOT_CONVERTED when it does not fit.
std::size_t put_utf8(std::uint32_t code_point, char *bytes, std::size_t at, std::size_t capacity)
{
    std::size_t size = code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
    if (capacity - at < size)
        return NOT_CONVERTED;
    if (size == 1) {
        bytes[at] = static_cast<char>(code_point);
        return at + 1;
    }
    static constexpr unsigned char LEADS[] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (std::size_t i = size - 1; i > 0; --i) {
        bytes[at + i] = static_cast<char>(0x80 | (code_point & 0x3F));
        code_point >>= 6;
    }
    bytes[at] = static_cast<char>(LEADS[size] | code_point);
    return at + size;
}

// The bytes of the sequence that `lead` starts; 0 for a byte that starts
// none (a continuation, an overlong two-byte lead, a lead past U+10FFFF).
std::size_t sequence_size(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    return lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
}

// The character at `bytes` as next_utf8_character reads it, with encoded
// surrogates allowed when `lone` keeps them.
std::size_t read_utf8(const char *bytes, std::size_t length, std::uint32_t &code_point, lone_surrogates lone)
{
    auto lead = static_cast<unsigned char>(bytes[0]);
    std::size_t size = sequence_size(lead);
    code_point = size == 1 ? lead : REPLACEMENT_CHARACTER;
    if (size <= 1)
        return 1;
    std::uint32_t value = lead & (0x7F >> size);
    for (std::size_t i = 1; i < size; ++i) {
        if (i == length)
            return 0;
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (!is_continuation(byte))
            return 1;
        value = (value << 6) | (byte & 0x3F);
        // The shortest form only, and nothing past U+10FFFF: told by the
        // first two bytes, so that a bad start is refused at once.
        if (i == 1 && ((size == 3 && value < 0x20) || (size == 4 && (value < 0x10 || value > 0x10F))))
            return 1;
    }
    if ((is_high_surrogate(value) || is_low_surrogate(value)) && lone == lone_surrogates::Refused)
        return 1;
    code_point = value;
    return size;
}

} // namespace

std::size_t next_utf8_character(const char *bytes, std::size_t length, std::uint32_t &code_point)
{
    return read_utf8(bytes, length, code_point, lone_surrogates::Refused);
}

std::size_t utf16_to_utf8(const wchar_t *units, std::size_t count, char *bytes, std::size_t capacity,
                          lone_surrogates lone, bool crlf_as_lf)
{
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        auto unit = static_cast<std::uint32_t>(units[i] & 0xFFFF);
        if (crlf_as_lf && unit == '\r' && i + 1 < count && units[i + 1] == '\n')
            continue;
        if (is_high_surrogate(unit) && i + 1 < count &&
            is_low_surrogate(static_cast<std::uint32_t>(units[i + 1] & 0xFFFF))) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<std::uint32_t>(units[i + 1] & 0xFFFF) - 0xDC00);
            ++i;
        } else if ((is_high_surrogate(unit) || is_low_surrogate(unit)) && lone == lone_surrogates::Refused) {
            return NOT_CONVERTED;
        }
        written = put_utf8(unit, bytes, written, capacity);
        if (written == NOT_CONVERTED)
            return NOT_CONVERTED;
    }
    return written;
}

std::size_t utf8_to_utf16(const char *bytes, std::size_t length, wchar_t *units, std::size_t capacity,
                          lone_surrogates lone)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at < length;) {
        std::uint32_t code_point = 0;
        std::size_t size = read_utf8(bytes + at, length - at, code_point, lone);
        // A replacement character read is one only where it was written.
        if (size == 0 || (code_point == REPLACEMENT_CHARACTER && size == 1))
            return NOT_CONVERTED;
        at += size;
        std::size_t needed = code_point < 0x10000 ? 1 : 2;
        if (capacity - count < needed)
            return NOT_CONVERTED;
        if (needed == 1) {
            units[count++] = static_cast<wchar_t>(code_point);
        } else {
            code_point -= 0x10000;
            units[count++] = static_cast<wchar_t>(0xD800 + (code_point >> 10));
            units[count++] = static_cast<wchar_t>(0xDC00 + (code_point & 0x3FF));
        }
    }
    return count;
}
