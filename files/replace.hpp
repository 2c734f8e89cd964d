// A new file written beside a target and installed in its place only when
// it is complete.
#pragma once

#include "files/failure.hpp"
#include "files/walk.hpp"

// What an installed replacement still holds back until it is settled:
// nothing, the file it replaced (under the temporary name), or the name
// it took where there was none.
enum class settle_kind { None, PutAside, Created };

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
    // The new file, once it is open.
    file_identity installed;
    // What is left to settle once the new file is in place.
    settle_kind settling;
};

// Starts the replacement of `target`: when it exists, a regular file that
// the user may write (proved without opening it for writing) and still
// the file found. `attribute_source` is a descriptor open for reading on
// the target that holds its lock (the caller may close it), or -1 to open
// one and lock it at the end. From here until the replacement is
// installed or discarded, every signal that would end the process removes
// the new file first (a signal ignored before stays ignored), and a write
// cut off by a closed pipe or the file size limit fails instead of ending
// the process. The new file's descriptor for writing is
// `record.descriptor`.
file_failure open_replacement(const resolved_place &target, int attribute_source, file_replacement &record);

// Gives the new file the target's owner, group, mode and extended
// attributes (access ACL included, or none when the target has none), or
// leaves the open(O_CREAT) ones of a new output alone; makes it durable,
// and puts it in the target's place, provided that what it replaces is
// `record.replaced` (or, for a new output, that nothing took the name),
// under the target's lock, waited for as lock_file waits. On any failure
// the target is as it was and the new file still there for
// discard_replacement. What it replaced stays aside until
// settle_replacement.
file_failure install_replacement(file_replacement &record);

// Settles an installed replacement: keeps it (the file it replaced goes),
// or takes it back (the file replaced returns, or the name taken is
// freed), when what had to follow the install failed. A signal in between
// keeps it.
void settle_replacement(file_replacement &record, bool keep);

// Removes the new file, if there is one. Safe to call from a signal handler
// and more than once; called before any failure message, so that a message
// that cannot be written leaves nothing behind.
void discard_replacement();
