// Resolving a name on Linux. A name is walked once, one entry at a time
// from path-only descriptors, and everything after works relative to the
// directory the walk ended in, so that no one can point the name elsewhere
// between a check and what the check allowed.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "expand/fnv1a.hpp"
#include "files/internal_linux.hpp"

namespace {

// As many links as the kernel follows in one path.
constexpr int LINK_HOPS_MAX = 40;
// The file system of /proc, whose links the kernel makes itself.
constexpr long PROC_FILE_SYSTEM_MAGIC = 0x9fa0;

// The kernel's link protection: in a shared sticky directory a link is
// followed only when the user or the directory's owner owns it, so that no
// user can point a name in /tmp at someone else's file.
bool link_may_be_followed(const struct stat &directory_status, const struct stat &link_status)
{
    return !is_shared_sticky(directory_status) || link_status.st_uid == geteuid() ||
           link_status.st_uid == directory_status.st_uid;
}

bool made_by_the_kernel(int directory)
{
    struct statfs file_system {};
    return fstatfs(directory, &file_system) == 0 && file_system.f_type == PROC_FILE_SYSTEM_MAGIC;
}

// Where a walk is: the directory it is in, open path-only, and its status.
struct walk_position {
    int directory;
    struct stat status;
};

// Moves the walk into `directory`, just opened (-1 when the open failed,
// whose errno is still the open's). The steps of a walk give back the
// errno value that stopped them, or 0.
int enter(walk_position &position, int directory)
{
    int failure = directory == -1 ? errno : 0;
    if (position.directory != -1)
        close(position.directory);
    position.directory = directory;
    if (failure == 0 && fstat(directory, &position.status) != 0)
        failure = errno;
    return failure;
}

int note_entry(name_trail &trail, const walk_position &position, const char *name, std::size_t length,
               const struct stat *held)
{
    if (trail.count == TRAIL_ENTRIES_MAX)
        return ELOOP;
    trail.entries[trail.count++] = {static_cast<unsigned long long>(position.status.st_dev),
                                    static_cast<unsigned long long>(position.status.st_ino), fnv1a(name, length),
                                    held == nullptr ? 0 : static_cast<unsigned long long>(held->st_dev),
                                    held == nullptr ? 0 : static_cast<unsigned long long>(held->st_ino)};
    return 0;
}

// Replaces the walked part of `path` (of PATH_MAX bytes), up to `rest`, by
// the text of the link `link`; false if it does not fit.
int splice_link(int link, char *path, const char *rest)
{
    char text[PATH_MAX];
    ssize_t length = readlinkat(link, "", text, sizeof text);
    if (length < 0)
        return errno;
    if (length == 0 || static_cast<std::size_t>(length) >= sizeof text)
        return ENAMETOOLONG;
    std::size_t rest_length = std::strlen(rest);
    std::size_t total = static_cast<std::size_t>(length) + (rest_length > 0 ? 1 + rest_length : 0);
    if (total >= PATH_MAX)
        return ENAMETOOLONG;
    // `rest` lies in `path`: it moves first.
    if (rest_length > 0) {
        std::memmove(path + length + 1, rest, rest_length + 1);
        path[length] = '/';
    } else {
        path[length] = '\0';
    }
    std::memcpy(path, text, static_cast<std::size_t>(length));
    return 0;
}

// The place of the last entry, `name` in the walk's directory, which holds
// `found` (open path-only, -1 for nothing).
int settle(resolved_place &place, walk_position &position, const char *name, std::size_t length, int found,
           bool through_kernel_link)
{
    place.directory = position.directory;
    position.directory = -1;
    std::memcpy(place.name, name, length);
    place.name[length] = '\0';
    place.through_kernel_link = through_kernel_link;
    place.found = found;
    place.identity = {0, 0, file_kind::Missing};
    place.foreign_in_shared_sticky = false;
    if (found == -1)
        return 0;
    struct stat status;
    if (fstat(found, &status) != 0)
        return errno;
    place.identity = identity_of(status);
    place.foreign_in_shared_sticky =
        is_shared_sticky(position.status) && status.st_uid != geteuid() && status.st_uid != position.status.st_uid;
    return 0;
}

// One entry of the path being walked.
struct path_entry {
    char name[NAME_MAX + 1];
    std::size_t length;
    // What follows it, past the slashes.
    char *rest;
    bool last;
};

// Takes the entry at `cursor`. It fails when the path ends
// in a directory's own name or with a slash (it names no file), or an
// entry is longer than a name can be.
int take_entry(char *cursor, path_entry &entry)
{
    while (*cursor == '/')
        ++cursor;
    entry.length = 0;
    while (cursor[entry.length] != '\0' && cursor[entry.length] != '/')
        ++entry.length;
    entry.rest = cursor + entry.length;
    while (*entry.rest == '/')
        ++entry.rest;
    entry.last = *entry.rest == '\0';
    bool ends_in_slash = cursor[entry.length] == '/';
    bool dots = (entry.length == 1 && cursor[0] == '.') || (entry.length == 2 && cursor[0] == '.' && cursor[1] == '.');
    if (entry.length == 0 || (entry.last && (dots || ends_in_slash)))
        return EISDIR;
    if (entry.length > NAME_MAX)
        return ENAMETOOLONG;
    std::memcpy(entry.name, cursor, entry.length);
    entry.name[entry.length] = '\0';
    return 0;
}

// Where a walk goes on from after an entry.
enum class walk_step { GoOn, Arrived, Failed };

// A walk through a path, from the directory it is in.
struct path_walk {
    walk_position position;
    // The path still to walk, of PATH_MAX bytes, from `cursor`.
    char *path;
    char *cursor;
    int hops;
    resolved_place &place;
    name_trail &trail;
    // The errno value that stopped the walk, when it failed.
    int failure;
};

// Where a step ends: `failure` stops the walk (closing `descriptor`, if
// any), and otherwise it goes on as `next` says.
walk_step step_after(path_walk &walk, int failure, walk_step next, int descriptor = -1)
{
    if (failure == 0)
        return next;
    if (descriptor != -1)
        close(descriptor);
    walk.failure = failure;
    return walk_step::Failed;
}

// A link made by the kernel, in /proc: its text need not be a path (a
// pipe's is "pipe:[...]"), and no user can plant one: the kernel follows
// it. What it leads to is what the entry holds.
walk_step through_kernel_link(path_walk &walk, const path_entry &entry)
{
    int followed = openat(walk.position.directory, entry.name, O_PATH | O_CLOEXEC);
    struct stat status;
    if (followed == -1 || fstat(followed, &status) != 0)
        return step_after(walk, errno, walk_step::Failed, followed);
    int noted = note_entry(walk.trail, walk.position, entry.name, entry.length, &status);
    if (noted != 0)
        return step_after(walk, noted, walk_step::Failed, followed);
    if (entry.last)
        return step_after(walk, settle(walk.place, walk.position, entry.name, entry.length, followed, true),
                          walk_step::Arrived);
    walk.cursor = entry.rest;
    return step_after(walk, enter(walk.position, followed), walk_step::GoOn);
}

// Goes on through the link `link` (open path-only, closed here), which the
// entry holds.
walk_step through_link(path_walk &walk, const path_entry &entry, int link, const struct stat &status)
{
    if (++walk.hops > LINK_HOPS_MAX)
        return step_after(walk, ELOOP, walk_step::Failed, link);
    if (!link_may_be_followed(walk.position.status, status))
        return step_after(walk, EACCES, walk_step::Failed, link);
    if (made_by_the_kernel(walk.position.directory)) {
        close(link);
        return through_kernel_link(walk, entry);
    }
    int spliced = note_entry(walk.trail, walk.position, entry.name, entry.length, &status);
    if (spliced == 0)
        spliced = splice_link(link, walk.path, entry.rest);
    if (spliced != 0)
        return step_after(walk, spliced, walk_step::Failed, link);
    close(link);
    walk.cursor = walk.path;
    if (*walk.path == '/')
        return step_after(walk, enter(walk.position, openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC)),
                          walk_step::GoOn);
    return walk_step::GoOn;
}

// Takes one entry of the path and goes past it.
walk_step step_through(path_walk &walk)
{
    path_entry entry;
    int taken = take_entry(walk.cursor, entry);
    if (taken != 0)
        return step_after(walk, taken, walk_step::Failed);
    if (entry.length == 1 && entry.name[0] == '.') {
        walk.cursor = entry.rest;
        return walk_step::GoOn;
    }
    int opened = openat(walk.position.directory, entry.name, PATH_ONLY);
    if (opened == -1) {
        if (!entry.last || errno != ENOENT)
            return step_after(walk, errno, walk_step::Failed);
        int noted = note_entry(walk.trail, walk.position, entry.name, entry.length, nullptr);
        if (noted != 0)
            return step_after(walk, noted, walk_step::Failed);
        return step_after(walk, settle(walk.place, walk.position, entry.name, entry.length, -1, false),
                          walk_step::Arrived);
    }
    struct stat status;
    if (fstat(opened, &status) != 0)
        return step_after(walk, errno, walk_step::Failed, opened);
    if (S_ISLNK(status.st_mode))
        return through_link(walk, entry, opened, status);
    int noted = note_entry(walk.trail, walk.position, entry.name, entry.length, &status);
    if (noted != 0)
        return step_after(walk, noted, walk_step::Failed, opened);
    if (entry.last)
        return step_after(walk, settle(walk.place, walk.position, entry.name, entry.length, opened, false),
                          walk_step::Arrived);
    if (!S_ISDIR(status.st_mode))
        return step_after(walk, ENOTDIR, walk_step::Failed, opened);
    walk.cursor = entry.rest;
    return step_after(walk, enter(walk.position, opened), walk_step::GoOn);
}

} // namespace

file_failure resolve_place(const char *path, resolved_place &place, name_trail &trail)
{
    trail.count = 0;
    place.directory = -1;
    place.found = -1;
    place.identity = {0, 0, file_kind::Missing};
    char walked[PATH_MAX];
    std::size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof walked)
        return system_failure(length == 0 ? ENOENT : ENAMETOOLONG);
    std::memcpy(walked, path, length + 1);
    path_walk walk{{-1, {}}, walked, walked, 0, place, trail, 0};
    walk_step step = step_after(
        walk, enter(walk.position, openat(AT_FDCWD, *path == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC)),
        walk_step::GoOn);
    while (step == walk_step::GoOn)
        step = step_through(walk);
    if (walk.position.directory != -1)
        close(walk.position.directory);
    if (step != walk_step::Arrived) {
        if (place.found != -1)
            close(place.found);
        if (place.directory != -1)
            close(place.directory);
        place.directory = -1;
        place.found = -1;
        return system_failure(walk.failure);
    }
    return NO_FAILURE;
}
