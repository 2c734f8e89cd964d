// Where a name leads: resolved once, entry by entry, with the trail of the
// entries it went through.
#pragma once

#include <cstddef>

#include "files/failure.hpp"
#include "files/identity.hpp"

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
// `Missing` identity. It fails when the path leads to no place a file
// could have (`place.directory` is then -1).
file_failure resolve_place(const char *path, resolved_place &place, name_trail &trail);
