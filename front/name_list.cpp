/*
 * Keeps a set of byte strings in the order they were added. The names lie packed in `bytes`,
 * `starts` marks their bounds, and a hash table of numbers finds duplicates without holding text
 * itself. add_name looks a name up, makes room in all three arrays and only then records it.
 */
#include "front/name_list.hpp"

#include "expand/fnv1a.hpp"
#include "front/room.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

std::uint64_t hash_of(const char *name, std::size_t length)
{
    std::uint64_t hash = fnv1a(name, length);
    // The slot comes from the low bits, so higher ones are folded in.
    return hash ^ (hash >> 29);
}

std::size_t *slot_for(const name_list &list, const char *name, std::size_t length)
{
    // Works only for a power of two, which 256 and its doublings are.
    std::size_t mask = list.slot_count - 1;
    for (std::size_t slot = hash_of(name, length) & mask;; slot = (slot + 1) & mask) {
        std::size_t held = list.slots[slot];
        if (held == 0)
            return &list.slots[slot];
        std::size_t held_length = 0;
        const char *held_name = listed_name(list, held - 1, held_length);
        if (held_length == length && std::memcmp(held_name, name, length) == 0)
            return &list.slots[slot];
    }
}

// Keeps the table at most half full, so that every probe ends soon.
bool grow_slots(name_list &list)
{
    // 256 slots take 128 names; the 129th doubles them.
    if (list.slot_count != 0 && (list.count + 1) * 2 <= list.slot_count)
        return true;
    std::size_t count = list.slot_count == 0 ? 256 : list.slot_count * 2;
    auto *slots = static_cast<std::size_t *>(std::calloc(count, sizeof(std::size_t)));
    if (slots == nullptr)
        return false;
    // Freed only once the new table exists, so a failure leaves the list usable.
    std::free(list.slots);
    list.slots = slots;
    list.slot_count = count;
    for (std::size_t i = 0; i < list.count; ++i) {
        std::size_t length = 0;
        const char *name = listed_name(list, i, length);
        *slot_for(list, name, length) = i + 1;
    }
    return true;
}

} // namespace

void add_name(name_list &list, const char *name, std::size_t length)
{
    if (list.exhausted)
        return;
    if (list.slot_count != 0 && *slot_for(list, name, length) != 0)
        return;
    bool room = grow_slots(list) && make_room(list.bytes, list.bytes_room, list.bytes_used + length) &&
                make_room(list.starts, list.starts_room, list.count + 2);
    if (!room) {
        list.exhausted = true;
        return;
    }
    if (list.count == 0)
        list.starts[0] = 0;
    if (length > 0)
        std::memcpy(list.bytes + list.bytes_used, name, length);
    list.bytes_used += length;
    // `starts` has one entry more than there are names: HOST, then PORT, give 0, 4, 8.
    list.starts[++list.count] = list.bytes_used;
    *slot_for(list, name, length) = list.count;
}

const char *listed_name(const name_list &list, std::size_t index, std::size_t &length)
{
    // The length is needed, as no NUL ends a name.
    length = list.starts[index + 1] - list.starts[index];
    return list.bytes + list.starts[index];
}

void free_names(name_list &list)
{
    std::free(list.bytes);
    std::free(list.starts);
    std::free(list.slots);
    list = {};
}
