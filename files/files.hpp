// What the front end asks of the platform: the executable's own path, the
// standard descriptors and their I/O, where a name leads, and replacing a
// file by a new one written beside it. files_linux.cpp and
// files_windows.cpp each provide all of it; the build picks one.
#pragma once

#include <cstddef>

// Where the usage line's full path comes from; nullptr if it cannot be told.
const char *executable_path();

// Fills each standard descriptor that is closed with one that refuses all
// reads and writes, so that no file opened later takes its number and
// receives output or messages meant for a standard stream. Returns true if
// standard output was among them.
bool reserve_standard_descriptors();

// Writes all of `text`, retrying short and interrupted writes, and waiting
// where someone else made the descriptor non-blocking; false if it failed.
bool write_all(int descriptor, const char *text, std::size_t length);

// Reads up to `size` bytes as read() does, retrying as write_all does:
// the count read, 0 at end of input, -1 on a read error.
long read_some(int descriptor, char *buffer, std::size_t size);

// Closes a descriptor; false if the close reported a failure (such as a
// write-back that failed).
bool close_descriptor(int descriptor);

enum class file_kind { Missing, Regular, CharacterDevice, Fifo, Directory, Other };

// What tells one file from another. `Missing` stands for no file at all.
struct file_identity {
    unsigned long long device;
    unsigned long long file;
    file_kind kind;
};

// True when `path` leads to the regular file that `descriptor` has open.
// Only ever a reason to refuse: a name that changes meanwhile makes it
// false, never true by mistake. Always false on Windows.
bool path_leads_to_descriptor(const char *path, int descriptor);

// True when both are files, and the same one.
bool same_file(const file_identity &first, const file_identity &second);

// The identity of what `descriptor` has open; false if it has nothing open.
bool identify_descriptor(int descriptor, file_identity &identity);

// The directory entries that resolving one name went through, each with
// the file it held then, so that two names resolved one after the other
// can be shown to have seen the same files wherever they met. A path the
// kernel accepts (4096 bytes) has fewer entries than this; only links that
// lengthen it past that fail the walk, with ELOOP.
inline constexpr std::size_t TRAIL_ENTRIES_MAX = 4096;
struct trail_entry {
    unsigned long long holder_device;
    unsigned long long holder_file;
    unsigned long long name_hash;
    // The file the entry held; 0 and 0 when it held none.
    unsigned long long device;
    unsigned long long file;
};
struct name_trail {
    trail_entry entries[TRAIL_ENTRIES_MAX];
    std::size_t count;
};

inline constexpr std::size_t PLACE_NAME_SIZE = 4096;

// Where a name leads, resolved once. On Linux, `directory` is a path-only
// descriptor of the directory that holds the last entry and `name` that
// entry; on Windows `directory` is -1 and `name` the full path. Every later
// step works from here, never from the name given.
struct resolved_place {
    int directory;
    char name[PLACE_NAME_SIZE];
    // The entry is a link that the kernel makes (such as /dev/stdout's
    // /proc/self/fd/1) and is opened by following it.
    bool through_kernel_link;
    // A path-only descriptor of the file found, or -1 (always -1 on
    // Windows).
    int found;
    file_identity identity;
    // The file found lies in a sticky directory that anyone may write and
    // belongs neither to the user nor to the directory's owner.
    bool foreign_in_shared_sticky;
};

// Resolves `path`, following every link on the way, the last one
// included, but a link in a sticky directory that anyone may write only
// when it belongs to the user or to the directory's owner (whatever the
// system's own link protection says); directories need only be
// searchable. A last entry that does not exist yet is a place with a
// `Missing` identity. False, with errno set, when the path leads to no
// place a file could have (`place.directory` is then -1).
bool resolve_place(const char *path, resolved_place &place, name_trail &trail);

// Whether the user may add files to the directory that holds `place`, as
// putting a new file in the place of the one found there needs; told from
// the directory's permissions with the user's effective ids, without
// trying. Windows tells this only by trying, and says true.
bool may_add_files_beside(const resolved_place &place);

// Whether the user may write the file found at `place`, told without
// opening it for writing (a watcher would take that for a change); false
// with errno set.
bool may_write_found(const resolved_place &place);

// Opens the template found at `place` for reading; -1, with errno set, if
// it cannot be opened, is a directory, or is no longer the file found.
// Only a FIFO found there may keep the open waiting.
int open_template_at(const resolved_place &place);

// Opens the output at `place` for writing, never truncating it: the file
// found there, if it is still there (and, in a shared sticky directory,
// the user's or the directory owner's); or, where nothing was, a new file
// with the mode that open() gives, or a regular file someone else made
// there meanwhile that passes the same checks. -1 with errno set.
int open_output_at(const resolved_place &place);

// Empties a streamed output once it is known not to be the template. A
// regular file is locked against other runs first, until the descriptor
// closes.
bool truncate_output(int descriptor);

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
