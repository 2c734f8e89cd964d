// The allow-list is parsed once into a table of entries and a hash table of
// them, keyed by the entry's bytes, its length and whether it is a prefix. A
// name is hashed in one pass; the hash of its first L bytes is looked up for
// each length L that a prefix entry has, and the whole hash once, so that a
// lookup costs the same with ten entries or ten thousand.
#include "expand/allow_list.hpp"

#include <cassert>
#include <cstring>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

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
char key_byte(char byte)
{
    return byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A') : byte;
}
#else
char key_byte(char byte)
{
    return byte;
}
#endif

bool same_key(const char *entry, const char *name, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
        if (key_byte(entry[i]) != key_byte(name[i]))
            return false;
    return true;
}

constexpr std::uint64_t HASH_START = 0xcbf29ce484222325u;

std::uint64_t hash_byte(std::uint64_t hash, char byte)
{
    return (hash ^ static_cast<unsigned char>(key_byte(byte))) * 0x100000001b3u;
}

// The key of a name's first `length` bytes, hashed to `hash`, as a whole
// name or as a prefix; mixed so that the low bits, which pick the slot,
// depend on every byte.
std::uint64_t key_of(std::uint64_t hash, std::size_t length, bool prefix)
{
    hash ^= (static_cast<std::uint64_t>(length) << 1) | (prefix ? 1 : 0);
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdu;
    return hash ^ (hash >> 29);
}

// The table that the list being used lies in: room for a list written by
// hand in the binary's zeroed data; a longer list gets a table mapped for
// it, given back when the next list is parsed.
constexpr std::size_t SMALL_LIST_ENTRIES = 64;
allow_entry small_entries[SMALL_LIST_ENTRIES];
allow_slot small_slots[4 * SMALL_LIST_ENTRIES];
allow_entry *parsed_entries = small_entries;
allow_slot *parsed_slots = small_slots;
void *mapped_table = nullptr;
std::size_t mapped_bytes = 0;
unsigned parses = 0;

// A quarter full at most: a name that is not on the list, the common case,
// is told apart in little more than one probe.
std::size_t slots_for(std::size_t entries)
{
    std::size_t slot_count = 16;
    while (slot_count < 4 * entries)
        slot_count *= 2;
    return slot_count;
}

void give_back_table()
{
    if (mapped_table != nullptr) {
#ifdef _WIN32
        VirtualFree(mapped_table, 0, MEM_RELEASE);
#else
        munmap(mapped_table, mapped_bytes);
#endif
    }
    mapped_table = nullptr;
    parsed_entries = small_entries;
    parsed_slots = small_slots;
}

// Room for `entries`: the small table, or a mapped one; false when none
// could be had.
bool make_room(std::size_t entries)
{
    give_back_table();
    if (entries <= SMALL_LIST_ENTRIES)
        return true;
    std::size_t entry_bytes = entries * sizeof(allow_entry);
    mapped_bytes = entry_bytes + slots_for(entries) * sizeof(allow_slot);
#ifdef _WIN32
    void *table = VirtualAlloc(nullptr, mapped_bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
    // An anonymous mapping takes no file: -1 is what it asks for.
    // cppcheck-suppress invalidFunctionArg
    void *table = mmap(nullptr, mapped_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (table == MAP_FAILED)
        table = nullptr;
#endif
    if (table == nullptr)
        return false;
    mapped_table = table;
    parsed_entries = static_cast<allow_entry *>(table);
    parsed_slots = reinterpret_cast<allow_slot *>(static_cast<char *>(table) + entry_bytes);
    return true;
}

// How many entries `text` holds, past ALLOW_ENTRIES_MAX counted as one more.
std::size_t count_entries(const char *text)
{
    std::size_t count = 0;
    const char *entry = nullptr;
    std::size_t length = 0;
    while (count <= ALLOW_ENTRIES_MAX && next_entry(text, entry, length))
        ++count;
    return count;
}

bool has_prefix_length(const allow_list &list, std::size_t length)
{
    return (list.prefix_lengths[length / 64] >> (length % 64) & 1) != 0;
}

// The slot's tag: the key's high bits, which the slot's place does not
// tell, so that an entry is read only when its key very likely matches.
std::uint32_t tag_of(std::uint64_t key)
{
    return static_cast<std::uint32_t>(key >> 32);
}

bool holds(const allow_list &list, std::uint64_t key, const char *name, std::size_t length, bool prefix)
{
    std::uint32_t tag = tag_of(key);
    for (std::size_t slot = key & list.slot_mask;; slot = (slot + 1) & list.slot_mask) {
        const allow_slot &held = list.slots[slot];
        if (held.number == 0)
            return false;
        if (held.tag != tag)
            continue;
        const allow_entry &entry = list.entries[held.number - 1];
        if (entry.length == length && entry.prefix == prefix && same_key(entry.name, name, length))
            return true;
    }
}

void index_entry(allow_list &list, std::size_t number)
{
    const allow_entry &entry = parsed_entries[number];
    std::uint64_t hash = HASH_START;
    for (std::size_t i = 0; i < entry.length; ++i)
        hash = hash_byte(hash, entry.name[i]);
    std::uint64_t key = key_of(hash, entry.length, entry.prefix);
    if (holds(list, key, entry.name, entry.length, entry.prefix))
        return;
    std::size_t slot = key & list.slot_mask;
    while (parsed_slots[slot].number != 0)
        slot = (slot + 1) & list.slot_mask;
    parsed_slots[slot] = {static_cast<std::uint32_t>(number + 1), tag_of(key)};
    if (entry.prefix)
        list.prefix_lengths[entry.length / 64] |= std::uint64_t{1} << (entry.length % 64);
}

void index_entries(allow_list &list)
{
    std::size_t slot_count = slots_for(list.count);
    std::memset(parsed_slots, 0, slot_count * sizeof parsed_slots[0]);
    list.slot_mask = slot_count - 1;
    for (std::size_t number = 0; number < list.count; ++number)
        index_entry(list, number);
}

} // namespace

allow_parse parse_allow_list(const char *text, allow_list &list)
{
    list = {};
    list.restricted = text != nullptr;
    list.parse_number = ++parses;
    std::size_t entries = text != nullptr ? count_entries(text) : 0;
    bool room = make_room(entries < ALLOW_ENTRIES_MAX ? entries : ALLOW_ENTRIES_MAX);
    list.entries = parsed_entries;
    list.slots = parsed_slots;
    if (text == nullptr)
        return {allow_fault::None, nullptr, 0};
    if (!room) {
        index_entries(list);
        return {allow_fault::NoRoom, text, 0};
    }
    const char *at = text;
    const char *entry = nullptr;
    std::size_t length = 0;
    while (next_entry(at, entry, length)) {
        allow_fault fault = allow_fault::TooMany;
        if (list.count < ALLOW_ENTRIES_MAX)
            fault = entry_fault(entry, length, parsed_entries[list.count]);
        if (fault != allow_fault::None) {
            list.count = 0;
            index_entries(list);
            return {fault, entry, length};
        }
        ++list.count;
    }
    index_entries(list);
    return {allow_fault::None, nullptr, 0};
}

bool name_allowed(const allow_list &list, const char *name, std::size_t length)
{
    if (!list.restricted)
        return true;
    assert(list.parse_number == parses);
    if (list.count == 0)
        return false;
    if (has_prefix_length(list, 0))
        return true;
    std::size_t read = length <= ALLOW_ENTRY_MAX ? length : ALLOW_ENTRY_MAX;
    std::uint64_t hash = HASH_START;
    // The analyzer follows a caller whose name is empty.
    // cppcheck-suppress knownConditionTrueFalse
    for (std::size_t i = 0; i < read; ++i) {
        hash = hash_byte(hash, name[i]);
        if (has_prefix_length(list, i + 1) && holds(list, key_of(hash, i + 1, true), name, i + 1, true))
            return true;
    }
    return length <= ALLOW_ENTRY_MAX && holds(list, key_of(hash, length, false), name, length, false);
}

bool name_strictly_allowed(const allow_list &list, const char *name, std::size_t length)
{
    std::size_t kept = length <= ALLOW_ENTRY_MAX ? length : ALLOW_ENTRY_MAX;
    return length > 0 && std::memchr(name, '=', kept) == nullptr && name_allowed(list, name, length);
}
