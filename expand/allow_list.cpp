// The allow-list is parsed once into a table of entries; a name is matched
// against each in turn, and most entries are told apart by their length or
// first byte before any comparison of the rest.
#include "expand/allow_list.hpp"

#include <cstring>

namespace {

bool is_separator(char byte)
{
    return byte == ',' || byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\v' || byte == '\f';
}

// The next entry at or after `at`: its start in `entry` and its length, or
// false when only separators are left.
bool next_entry(const char *&at, const char *&entry, std::size_t &length)
{
    while (is_separator(*at))
        ++at;
    if (*at == '\0')
        return false;
    entry = at;
    while (*at != '\0' && !is_separator(*at))
        ++at;
    length = static_cast<std::size_t>(at - entry);
    return true;
}

bool is_shell_name_byte(char byte)
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '_';
}

// The name that an entry, without the "*" of a prefix, stands for: the
// entry itself, or NAME for "$NAME" and "${NAME}".
allow_fault entry_name(const char *entry, std::size_t length, const char *&name, std::size_t &name_length)
{
    name = entry;
    name_length = length;
    if (length == 0 || entry[0] != '$')
        return allow_fault::None;
    bool braced = length > 1 && entry[1] == '{';
    if (braced && std::memchr(entry, '}', length) == nullptr)
        return allow_fault::UnclosedBrace;
    const char *end = entry + length;
    name = entry + (braced ? 2 : 1);
    const char *name_end = name;
    while (name_end != end && is_shell_name_byte(*name_end))
        ++name_end;
    name_length = static_cast<std::size_t>(name_end - name);
    if (name_length == 0)
        return allow_fault::DollarWithoutName;
    const char *form_end = braced && name_end != end && *name_end == '}' ? name_end + 1 : name_end;
    return form_end == end ? allow_fault::None : allow_fault::NotOneName;
}

// Checks the entry and finds the name it allows, or the names it starts.
allow_fault entry_fault(const char *entry, std::size_t length, allow_entry &checked)
{
    const char *star = static_cast<const char *>(std::memchr(entry, '*', length));
    if (star != nullptr && star != entry + length - 1)
        return allow_fault::MisplacedStar;
    if (std::memchr(entry, '=', length) != nullptr)
        return allow_fault::EqualsSign;
    const char *name = nullptr;
    std::size_t name_length = 0;
    allow_fault fault = entry_name(entry, length - (star != nullptr ? 1 : 0), name, name_length);
    if (fault != allow_fault::None)
        return fault;
    if (name_length > ALLOW_ENTRY_MAX)
        return allow_fault::TooLong;
    checked = {name, static_cast<unsigned char>(name_length), star != nullptr};
    return allow_fault::None;
}

#ifdef _WIN32
// Windows finds a variable whatever the case of its name: the list matches
// names as the environment does, ASCII letters in either case.
char folded(char byte)
{
    return byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A') : byte;
}

bool entry_matches(const allow_entry &entry, const char *name, std::size_t length)
{
    if (entry.prefix ? length < entry.length : length != entry.length)
        return false;
    for (std::size_t i = 0; i < entry.length; ++i)
        if (folded(entry.name[i]) != folded(name[i]))
            return false;
    return true;
}
#else
bool entry_matches(const allow_entry &entry, const char *name, std::size_t length)
{
    if (entry.prefix ? length < entry.length : length != entry.length)
        return false;
    return entry.length == 0 || (entry.name[0] == name[0] && std::memcmp(entry.name, name, entry.length) == 0);
}
#endif

} // namespace

allow_parse parse_allow_list(const char *text, allow_list &list)
{
    list.restricted = text != nullptr;
    list.count = 0;
    if (text == nullptr)
        return {allow_fault::None, nullptr, 0};
    const char *at = text;
    const char *entry = nullptr;
    std::size_t length = 0;
    while (next_entry(at, entry, length)) {
        allow_fault fault = allow_fault::TooMany;
        if (list.count < ALLOW_ENTRIES_MAX)
            fault = entry_fault(entry, length, list.entries[list.count]);
        if (fault != allow_fault::None) {
            list.count = 0;
            return {fault, entry, length};
        }
        ++list.count;
    }
    return {allow_fault::None, nullptr, 0};
}

bool name_allowed(const allow_list &list, const char *name, std::size_t length)
{
    if (!list.restricted)
        return true;
    for (std::size_t i = 0; i < list.count; ++i)
        if (entry_matches(list.entries[i], name, length))
            return true;
    return false;
}

bool name_strictly_allowed(const allow_list &list, const char *name, std::size_t length)
{
    std::size_t kept = length <= ALLOW_ENTRY_MAX ? length : ALLOW_ENTRY_MAX;
    return length > 0 && std::memchr(name, '=', kept) == nullptr && name_allowed(list, name, length);
}
