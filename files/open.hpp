// Opening the template and a streamed output at the places their names
// led to, and what the user may do there.
#pragma once

#include "files/failure.hpp"
#include "files/walk.hpp"

// Whether the user may add files to the directory that holds `place`, as
// putting a new file in the place of the one found there needs; told from
// the directory's permissions with the user's effective ids, without
// trying. Windows tells this only by trying, and says true.
bool may_add_files_beside(const resolved_place &place);

// Whether the user may write the file found at `place`, told without
// opening it for writing (a watcher would take that for a change).
file_failure may_write_found(const resolved_place &place);

// Opens the template found at `place` for reading, into `descriptor`; it
// fails if the file cannot be opened, is a directory, or is no longer the
// file found (NAME_CHANGED). Only a FIFO found there may keep the open
// waiting.
file_failure open_template_at(const resolved_place &place, int &descriptor);

// Opens the output at `place` for writing, never truncating it: the file
// found there, if it is still there (and, in a shared sticky directory,
// the user's or the directory owner's); or, where nothing was, a new file
// with the mode that open() gives, or a regular file someone else made
// there meanwhile that passes the same checks. Another file than the one
// found fails with NAME_CHANGED.
file_failure open_output_at(const resolved_place &place, int &descriptor);
