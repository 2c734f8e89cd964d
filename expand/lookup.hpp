// The variable lookup: a completed placeholder's name becomes the value of
// the environment variable of that name, or the visible marker "[%", name,
// "%]" when it has no usable value. It knows nothing of a run's checks,
// which sit above it and call it (expand/checks.hpp).
#pragma once

#include <cstddef>

// A placeholder's name: at most 127 characters kept, and its NUL.
inline constexpr std::size_t NAME_BUF_SIZE = 128;
// A marker, and on Windows a value of at most 259 characters.
inline constexpr std::size_t VALUE_BUF_SIZE = 260;
// The longest value used unless a run says otherwise.
inline constexpr std::size_t VALUE_MAX_DEFAULT = VALUE_BUF_SIZE - 1;

// Why a placeholder got the marker instead of a value.
enum class marker_reason : unsigned char {
    None,
    NotSet,
    EmptyValue,
    // The value is longer than the run allows, or could not be copied; its
    // length is in `value_length`.
    ValueTooLong,
    NameTooLong,
    NameHasEquals,
    EmptyName,
    // The allow-list does not name it: it is never looked up.
    NotAllowed,
    // Windows: the value holds a UTF-16 surrogate without its partner, so
    // it has no UTF-8 form.
    ValueNotUtf16,
};

// The text that replaces one completed placeholder. A marker lives in the
// lookup's value buffer and stays valid until the next lookup.
struct replacement {
    const char *text;
    std::size_t length;
    marker_reason reason;
    std::size_t value_length;
    // How many bytes at `text` may be read, at least `length`.
    std::size_t readable;
};

// The variables that placeholders are looked up in (expand/environment.hpp).
struct environment;

// What a run's lookups need: the variables, the one buffer where a marker
// is made, and which values are used: up to `value_max` bytes long, and an
// empty one only when `empty_is_value`. One per run; each lookup
// overwrites the buffer.
struct lookup_context {
    environment *variables;
    char value_buffer[VALUE_BUF_SIZE];
    // Set by whoever makes the context (VALUE_MAX_DEFAULT and false are
    // today's rules): a context of static storage starts zero.
    std::size_t value_max;
    bool empty_is_value;
};

// Looks up the variable named by the `name_length` bytes at `name` and gives
// its value, or the marker when it has no usable value. A name longer than
// 127 characters is never looked up, and its marker ends its first 127
// characters with "...".
// Precondition: `readable` is 0, or at least `name_length`, and that many
// bytes at `name` may be read (the lookup then loads a short name in fixed
// sixteen-byte words). With 0, only `name_length` bytes may be read, and of
// a name longer than 127 characters only its first 127.
replacement resolve_placeholder(lookup_context &lookup, const char *name, std::size_t name_length,
                                std::size_t readable = 0);

// The marker "[%", the name, "%]", made in the lookup's value buffer, and
// the replacement that tells `reason` and, for a value too long, its length
// `value_length`. A name of more than 127 characters, which is never looked
// up, shows its first 127 and "...". The name's first min(name_length, 127)
// bytes must be readable.
replacement make_marker(lookup_context &lookup, const char *name, std::size_t name_length, marker_reason reason,
                        std::size_t value_length);
