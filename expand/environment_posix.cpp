// The environment on Linux: an open-addressing hash table of the
// entries, at most half full, so that a lookup costs the same however many
// variables are set. An ordinary environment fits the table inside the
// environment record; a larger one (Linux passes up to about 200,000
// entries) gets a table of its size, mapped once at start. This file
// answers the lookups; environment_index_posix.cpp builds the table.
#include <cassert>
#include <cstring>

#include "expand/environment.hpp"
#include "expand/environment_index_posix.hpp"

using environment_index::home_slot;
using environment_index::is_named;
using environment_index::key_of;
using environment_index::name_key;

namespace {

// Without a table: the entries one by one, with the same answers.
variable_value find_listed(const environment &variables, const char *name, std::size_t length)
{
    if (std::memchr(name, '=', length) != nullptr)
        return {nullptr, 0, 0};
    for (const char *const *entry = variables.entries; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
            std::size_t value_length = std::strlen(*entry + length + 1);
            return {*entry + length + 1, value_length, value_length};
        }
    return {nullptr, 0, 0};
}

} // namespace

// Every value is used where the entry holds it, whatever its length.
variable_value find_variable(environment &variables, const char *name, std::size_t length, std::size_t readable,
                             std::size_t /*value_max*/)
{
    assert(length > 0 && length < NAME_BUF_SIZE);
    assert(readable == 0 || readable >= length);
    if (variables.slots == nullptr)
        return find_listed(variables, name, length);
    name_key key = key_of(name, length, readable);
    for (std::size_t at = home_slot(variables, key, name, length);; at = (at + 1) & variables.slot_mask) {
        if (variables.slots[at] == 0)
            return {nullptr, 0, 0};
        const indexed_variable *variable = &variables.indexed[variables.slots[at] - 1];
        if (is_named(*variable, key, name, length, readable)) {
            if (variable->value_length < sizeof variable->short_value)
                return {variable->short_value, variable->value_length, sizeof variable->short_value};
            return {variable->entry + length + 1, variable->value_length, variable->value_length};
        }
    }
}

std::size_t ask_for_slot(const environment &variables, const char *name, std::size_t length, std::size_t readable)
{
    assert(length > 0 && length < NAME_BUF_SIZE);
    assert(readable == 0 || readable >= length);
    assert(variables_in_far_memory(variables));
    std::size_t at = home_slot(variables, key_of(name, length, readable), name, length);
    __builtin_prefetch(&variables.slots[at]);
    return at;
}

void ask_for_variable(const environment &variables, std::size_t slot)
{
    assert(variables_in_far_memory(variables));
    std::uint32_t number = variables.slots[slot];
    if (number != 0)
        __builtin_prefetch(&variables.indexed[number - 1]);
}
