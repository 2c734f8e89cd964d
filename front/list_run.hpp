// A run of --list: the names that the templates' placeholders would look
// up, each once, in the order they first appear, one a line on standard
// output, escaped as messages escape names. Only the templates are read;
// with strict mode, the lines of every malformed, unfinished or cut
// placeholder and of every NUL byte follow on standard error, each
// template's beginning with its path, and fail the run.
#pragma once

#include <cstddef>

#include "expand/environment.hpp"
#include "expand/missing_record.hpp"
#include "files/files.hpp"
#include "front/arguments.hpp"
#include "front/settings.hpp"

// What a list run borrows of the records a run of the two forms uses, which
// are large: the record of a strict run's gaps, an environment that is not
// loaded (nothing is looked up), and where a template's name leads.
struct list_room {
    missing_record &record;
    environment &variables;
    resolved_place &place;
    name_trail &trail;
};

// Lists the names of every operand of `command` ("-" is standard input),
// reading through `block`, of `block_size` bytes, and gives the exit
// status: 0, or -1 after a failure or a strict run's gap, told on standard
// error.
int list_names(const command_line &command, const run_settings &settings, char *block, std::size_t block_size,
               const list_room &room);
