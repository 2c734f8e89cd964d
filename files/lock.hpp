// One protocol for every write to a named target, whatever the mode
// (streamed, patched in place, replaced or created at the end of a strict
// run, copied into): the run takes the target's lock, the one every other
// run writing it takes, before it reads what it must read of it or writes
// it; waits for another's lock for a while only; after the lock, checks
// that the name still leads to the file locked; and before it succeeds,
// checks again that the name leads to the file written. A strict run takes
// its lock on a descriptor open for reading, so that it never has its
// target open for writing before it has succeeded.
#pragma once

#include <cstddef>

#include "files/failure.hpp"
#include "files/walk.hpp"

// How long a run waits for another's lock on a file it is to write.
inline constexpr int LOCK_WAIT_SECONDS = 10;

// Takes the exclusive lock on what `descriptor` has open, held until every
// descriptor of that open file is closed. Waits at most `seconds` for
// another's lock to go, then fails with LOCK_HELD. Where the file system
// has no locks, runs go on without (and nothing failed).
file_failure lock_file(int descriptor, int seconds);

// Locks the target that `descriptor` has open, the file found at `place`,
// and then checks that `place` still leads to it. Where it leads to
// another regular file now (the run that held the lock put a new file in
// its place, or someone renamed one in), that file is opened with `access`
// (O_RDONLY or O_WRONLY), with the checks the first open made, and locked
// in its turn: `descriptor` and `place.identity` are then the new file's.
// A name that leads to nothing, or to what is not a regular file, fails
// with ANOTHER_FILE_IN_ITS_PLACE.
file_failure lock_target(resolved_place &place, int access, int &descriptor);

// Before the run succeeds: ANOTHER_FILE_IN_ITS_PLACE unless `place` still leads to the
// file that `descriptor` has open.
file_failure check_target(const resolved_place &place, int descriptor);

// Empties a locked regular file, if it holds anything (an empty file is
// left alone, so that writing it costs no change of its size first).
// Devices and FIFOs have nothing to empty.
file_failure empty_target(int descriptor);

// Several targets of one run, locked in the order of their (device, inode)
// identities, so that two runs that lock the same files wait for one
// another instead of each holding what the other waits for. `descriptors`
// is put in that order; the wait of `seconds` is for all of them.
file_failure lock_in_order(int *descriptors, std::size_t count, int seconds);

// Points between a check and the action it allows, where a test steps in
// to change what the check saw; a run never sets the hook, which costs a
// load and a branch at each point.
enum class race_point {
    // A target locked, before its name is looked at again.
    AfterLock,
    // A replacement checked under both names, before the exchange.
    BeforeExchange,
    // An exchange found to have put aside another file, before the
    // exchange back.
    BeforeUndo,
    // A new output about to take its name.
    BeforeNaming,
};
using race_hook = void (*)(race_point point);
extern race_hook race_seam;

inline void at_race_point(race_point point)
{
    if (race_seam != nullptr)
        race_seam(point);
}

// Opens the regular file found at `place` for the lock that a run which
// does not write it until the end holds from the start: for reading, so
// that the run never has it open for writing before it succeeds. Where the
// user may not read it (mode 0200), `descriptor` is -1 and nothing failed:
// the lock is then taken only when the run installs or copies in.
file_failure open_target_for_lock(const resolved_place &place, int &descriptor);

// Opens the file found at `place` with `access` and takes its lock as
// lock_target does: the deferred lock of a target the run could not read.
file_failure open_and_lock_target(resolved_place &place, int access, int &descriptor);
