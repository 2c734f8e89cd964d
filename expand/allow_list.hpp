// Which variables a template may read: a list of names and prefixes, such as
// "APP_* DB_HOST", separated by commas or white space. An entry ending in
// "*" allows every name that starts with what comes before it; any other
// entry allows that one name. Names match byte for byte, case included.
//
// A list written for envsubst reads as it would there: "$NAME" and
// "${NAME}" stand for NAME, so "$IMAGE_TAG,${REPLICAS}" allows IMAGE_TAG
// and REPLICAS, and "$APP_*" or "${APP_}*" is the prefix APP_. In these
// forms a name is letters, digits and "_", as a shell knows it: anything
// else there means the list was written for a reading this one does not
// share (such as "$A$B"), and is a fault rather than a guess.
#pragma once

#include <cstddef>
#include <cstdint>

// The most entries a list may have: as many as the longest string that Linux
// passes a program, 128 KiB, can hold (an entry of one byte and a separator
// each), so that no list the system can give is refused.
inline constexpr std::size_t ALLOW_ENTRIES_MAX = std::size_t{64} * 1024;

struct allow_entry {
    // Into the text the list was parsed from.
    const char *name;
    // The name's length, without the "*" of a prefix.
    unsigned char length;
    bool prefix;
};

// A slot of a list's hash table: an entry's number, from 1 (0 for a free
// slot), and high bits of its key.
struct allow_slot {
    std::uint32_t number;
    std::uint32_t tag;
};

// A list that has been checked by parse_allow_list. Its entries refer to the
// text it was parsed from, which must stay unchanged while it is in use. The
// entries and their hash table lie in one table of fixed size that every
// parse fills anew (a list of more than 64 entries gets one
// mapped for it): a process uses one list at a time, and a list parsed
// before the last one is no longer in use (name_allowed asserts it).
struct allow_list {
    // False when no list was given: every name is allowed.
    bool restricted;
    std::size_t count;
    const allow_entry *entries;
    // The entries by their hash; at most a quarter full.
    const allow_slot *slots;
    std::size_t slot_mask;
    // Bit L is set when some prefix entry is L bytes long: a name is
    // looked up once as a whole and once for each such length.
    std::uint64_t prefix_lengths[2];
    unsigned parse_number;
};

enum class allow_fault {
    None,
    // A "*" that does not end its entry.
    MisplacedStar,
    // An "=", which no variable's name can hold.
    EqualsSign,
    // An entry whose name is longer than a name can be (the "*" of a prefix
    // and the "$", "{" and "}" around a name not counted).
    TooLong,
    // The entry past the first ALLOW_ENTRIES_MAX.
    TooMany,
    // No memory could be had for a list this long; no entry is at fault.
    NoRoom,
    // A "$" or "${}" with no name after it.
    DollarWithoutName,
    // A "${" with no "}" after it.
    UnclosedBrace,
    // A "$" form that holds more than one name of letters, digits and "_",
    // such as "$A$B", "${A}x" or "${A:-x}".
    NotOneName,
};

// The outcome of parsing: `fault` and, unless it is None, the first entry
// that has it.
struct allow_parse {
    allow_fault fault;
    const char *entry;
    std::size_t entry_length;
};

// The longest name an entry may give: longer names are never looked up.
inline constexpr std::size_t ALLOW_ENTRY_MAX = 127;

// Parses `text`, which is nullptr when no list was given. An empty list, or
// one of separators only, allows nothing. On a fault `list` allows nothing.
allow_parse parse_allow_list(const char *text, allow_list &list);

// True when `list` allows the variable named by the `length` bytes at `name`,
// of which the first min(length, 127) bytes are read. It costs one pass
// over the name and a probe for the name and for each distinct length of
// the list's prefixes, however many entries the list has.
bool name_allowed(const allow_list &list, const char *name, std::size_t length);

// True when `list` names the name as a strict run that keeps text as
// written holds it to: allowed, not empty, and without "=", which no entry
// can name. Of a name longer than is ever looked up, its first 127 bytes
// are read.
bool name_strictly_allowed(const allow_list &list, const char *name, std::size_t length);
