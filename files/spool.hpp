// Output held back until a run has succeeded. A spool is a temporary file
// that no other process can open or find by name: the run writes its
// output there and copies it to where it belongs only at the end, so that
// a run that fails hands on nothing.
#pragma once

#include <cstddef>

#include "files/failure.hpp"
#include "files/identity.hpp"

// Where a spool keeps its bytes, which says what it costs: a file in a
// temporary directory takes disk space, a memory file takes memory for
// every byte of output.
enum class spool_place { TemporaryDirectory, Memory };

struct spool {
    // Open for reading and writing.
    int descriptor;
    spool_place place;
};

// The tool's own reasons: a directory whose file system gave a new file
// another mode or owner than it was created with (FAT and exFAT, or a FUSE
// mount that shows every file as everyone's), where a file with a name
// would be open to others; and no directory that could hold a spool, when
// memory may not.
inline constexpr char SPOOL_MODE_NOT_KEPT[] = "its file system does not keep a new file's mode and owner";
inline constexpr char NO_USABLE_TEMPORARY_DIRECTORY[] = "no temporary directory is usable";

// Opens a spool in `directory` into `descriptor`. Where the file system
// can make a file without a name, the spool never has one; elsewhere it is
// created under a random name that nobody else can have taken and removed
// at once (with every signal held off in between, so that nothing is left
// behind), and kept only when the file system gave it the mode and owner
// it was created with: the user's alone, so that nobody else can have
// opened it while it had a name.
file_failure open_spool_in(const char *directory, int &descriptor);

// Opens a spool in memory, for systems that have no temporary directory
// at all.
file_failure open_memory_spool(int &descriptor);

// Opens a run's spool: in `temporary_directory` (the TMPDIR setting, may be
// null) when that is set and a spool opens there, else in the system's
// temporary directory, else, when `memory_allowed`, in memory. On Windows
// the system's temporary directory is the only place. A spool in a
// directory counts against the file size limit: from here on a write that
// the limit cuts off fails instead of ending the process. Where no place
// serves: NO_USABLE_TEMPORARY_DIRECTORY when memory is not allowed, else
// why memory refused; but a failure that another place could not have
// avoided (too many open files, no memory) as soon as it happens.
file_failure open_spool(const char *temporary_directory, bool memory_allowed, spool &opened);

// Copies everything written to `spool_descriptor`, from its first byte
// whatever its offset, to `destination` at the destination's own offset
// (or its end, when it appends). The kernel copies where it can; otherwise
// `buffer`, of `buffer_size` bytes (at least one), carries the bytes. Short
// writes, interruptions and a destination that someone made non-blocking
// are all waited out. On failure the destination may hold a beginning of
// the spool.
file_failure copy_spool(int spool_descriptor, int destination, char *buffer, std::size_t buffer_size);

// Hands held output on to `destination` (standard output) as copy_spool
// does, with every signal that would end the process held off until the
// copy is over (Linux): a reader gets the whole text unless a write fails
// or SIGKILL comes. A signal that came meanwhile ends the run then, SIGPIPE
// from a reader that went away included.
file_failure hand_on_spool(int spool_descriptor, int destination, char *buffer, std::size_t buffer_size);

// Copies the spool into the existing file `name` in `directory` (on
// Windows, `directory` is -1 and `name` the file's full path), provided
// that `name` still leads to the regular file `decided`, which the caller
// checked may be written. The file keeps its inode, so its owner, group,
// mode, access lists, attributes and other links stay as they were; its
// bytes are overwritten from the first one on and it is then cut to the
// spool's length and flushed to disk. Space for the whole spool is
// reserved before the first byte changes, where the file system can, so
// that a full disk leaves the file as it was; where every block is written
// anew (copy-on-write file systems), the free space must hold the whole
// spool instead, and where nothing can be reserved, the blocks that the
// spool adds to the file (Linux). Signals that would end the process wait until the
// copy is over (Linux).
//
// The copy is not atomic. While it runs, a reader of the file sees the
// new text up to wherever the copy has got, and the old text after it
// (past the new text's end, until the final cut, when the new text is
// shorter); after a failure part way, the file stays so. It is never
// empty or missing meanwhile, unlike with truncate-then-write.
//
// ANOTHER_FILE_IN_ITS_PLACE when another file, a link, a FIFO or a device
// stands under the name now, which is left untouched.
file_failure copy_spool_into(int spool_descriptor, int directory, const char *name, const file_identity &decided,
                             char *buffer, std::size_t buffer_size);
