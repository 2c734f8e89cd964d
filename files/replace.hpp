// A new file written beside a target and installed in its place only when
// it is complete.
#pragma once

#include "files/walk.hpp"

// A replacement is a new file written beside a target and put in its
// place only when it is complete. A run has at most one. Everything about
// it lives in this record; only what removes the new file when a signal
// ends the run is kept apart, where a signal handler can reach it.
struct file_replacement {
    const resolved_place *target;
    // The file that must be the one put aside when the new file goes in:
    // the target found, or the template when patching in place.
    file_identity replaced;
    // A descriptor open on the replaced file, from which its extended
    // attributes are read; -1 until there is one.
    int attribute_source;
    unsigned long owner;
    unsigned long group;
    unsigned long mode;
    int descriptor;
    // A path-only descriptor of the new file (-1 on Windows).
    int temporary_found;
    char temporary_name[PLACE_NAME_SIZE];
};

// Starts the replacement of `target`: when it exists, a regular file that
// the user may write (proved without opening it for writing) and still
// the file found. `attribute_source` is a descriptor open for reading on
// the target (the caller may close it), or -1 to open one at the end. From here until the replacement is installed or
// discarded, every signal that would end the process removes the new file
// first (a signal ignored before stays ignored), and a write cut off by a
// closed pipe or the file size limit fails instead of ending the process.
// Returns the new file's descriptor for writing, or -1 with errno set.
int open_replacement(const resolved_place &target, int attribute_source, file_replacement &record);

// Gives the new file the target's owner, group, mode and extended
// attributes (access ACL included, or none when the target has none), or
// leaves the open(O_CREAT) ones of a new output alone; makes it durable,
// and puts it in the target's place, provided that what it replaces is
// `record.replaced` (or, for a new output, that nothing took the name).
// False on any failure, the target then as it was and the new file still
// there for discard_replacement.
bool install_replacement(file_replacement &record);

// Removes the new file, if there is one. Safe to call from a signal handler
// and more than once; called before any failure message, so that a message
// that cannot be written leaves nothing behind.
void discard_replacement();
