// The names a run of --list has seen, each once, in the order they first
// appeared. This is the one record of the tool that grows with its input:
// a list of names must hold them all until it is printed.
#pragma once

#include <cstddef>

struct name_list {
    // The names one after another, and where each starts.
    char *bytes;
    std::size_t bytes_used;
    std::size_t bytes_room;
    std::size_t *starts;
    std::size_t count;
    std::size_t starts_room;
    // Open addressing: a name's number plus 1, or 0 for a free slot.
    std::size_t *slots;
    std::size_t slot_count;
    // Set once memory ran out: the list then holds what it could.
    bool exhausted;
};

// Adds the `length` bytes at `name` unless the list holds them already.
void add_name(name_list &list, const char *name, std::size_t length);

// The name numbered `index`, from 0, and its length.
const char *listed_name(const name_list &list, std::size_t index, std::size_t &length);

void free_names(name_list &list);
