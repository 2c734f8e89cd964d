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

allow_fault entry_fault(const char *entry, std::size_t length)
{
    const char *star = static_cast<const char *>(std::memchr(entry, '*', length));
    if (star != nullptr && star != entry + length - 1)
        return allow_fault::MisplacedStar;
    if (std::memchr(entry, '=', length) != nullptr)
        return allow_fault::EqualsSign;
    if (length - (star != nullptr ? 1 : 0) > ALLOW_ENTRY_MAX)
        return allow_fault::TooLong;
    return allow_fault::None;
}

bool entry_matches(const allow_entry &entry, const char *name, std::size_t length)
{
    if (entry.prefix ? length < entry.length : length != entry.length)
        return false;
    return entry.length == 0 || (entry.name[0] == name[0] && std::memcmp(entry.name, name, entry.length) == 0);
}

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
        allow_fault fault = list.count == ALLOW_ENTRIES_MAX ? allow_fault::TooMany : entry_fault(entry, length);
        if (fault != allow_fault::None) {
            list.count = 0;
            return {fault, entry, length};
        }
        bool prefix = entry[length - 1] == '*';
        list.entries[list.count++] = {entry, static_cast<unsigned char>(length - (prefix ? 1 : 0)), prefix};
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
