// The one way the front end's growing records (the names --list has seen,
// the lines it holds, the plan of a --to run) get more memory.
#pragma once

#include <cstddef>
#include <cstdlib>

// Grows the block at `items`, of `room` items, to hold `needed`: doubled
// from 64 items, so that a run of additions costs time in proportion to
// what it adds. False when memory ran out, the block left as it was.
template <typename T>
bool make_room(T *&items, std::size_t &room, std::size_t needed)
{
    if (needed <= room)
        return true;
    std::size_t grown = room < 64 ? 64 : room;
    while (grown < needed)
        grown *= 2;
    void *moved = std::realloc(items, grown * sizeof(T));
    if (moved == nullptr)
        return false;
    items = static_cast<T *>(moved);
    room = grown;
    return true;
}
