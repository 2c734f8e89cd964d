#include "front/to_run.hpp"

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/identity.hpp"
#include "files/io.hpp"
#include "files/signals_linux.hpp"
#include "files/walk.hpp"
#include "front/missing_report.hpp"
#include "front/room.hpp"

namespace {

constexpr int FAILED = 255;

// One template and its output, both paths in the plan's texts, and the
// template's identity.
struct planned {
    std::size_t template_at;
    std::size_t output_at;
    // Where the output's path below the directory begins, within it.
    std::size_t below_at;
    dev_t device;
    ino_t inode;
    // The output's identity, when it exists (an inode of 0 when not).
    dev_t output_device;
    ino_t output_inode;
    // For an output not there yet: the nearest directory on its path that
    // is there, and where the rest of the path begins, so that one new
    // output under two names (through a link) is known as one.
    dev_t holder_device;
    ino_t holder_inode;
    std::size_t rest_at;
    // Once started: the rendering's process, and in strict mode the line
    // to it.
    pid_t process;
    int line;
};

// The whole plan is held in memory: nothing may be written before all of
// it is known. The texts are NUL-terminated paths, one after another.
struct plan {
    char *texts;
    std::size_t texts_used;
    std::size_t texts_room;
    planned *items;
    std::size_t count;
    std::size_t room;
    bool out_of_memory;
    // The subdirectories the run made, in the order made, each the first
    // `length` bytes of an output's path.
    std::size_t *made;
    std::size_t made_count;
    std::size_t made_room;
};

plan the_plan;

// Why the plan could not be made, told once the banner is out: a message
// is written only once standard error is known to be none of the files.
struct complaint {
    const char *before;
    const char *path;
    const char *after;
    const char *reason;
};
complaint planning_fault;

bool complain(const char *before, const char *path, const char *after, const char *reason)
{
    planning_fault = {before, path, after, reason};
    return false;
}

// Appends `length` bytes of `text` to the texts, and a NUL unless `open`.
void add_text(plan &to, const char *text, std::size_t length, bool open = false)
{
    if (!make_room(to.texts, to.texts_room, to.texts_used + length + 1)) {
        to.out_of_memory = true;
        return;
    }
    std::memcpy(to.texts + to.texts_used, text, length);
    to.texts_used += length;
    if (!open)
        to.texts[to.texts_used++] = '\0';
}

const char *text_at(std::size_t at)
{
    return the_plan.texts + at;
}

bool ends_with(const char *name, std::size_t length, const char *suffix)
{
    std::size_t suffix_length = std::strlen(suffix);
    return length > suffix_length && std::memcmp(name + length - suffix_length, suffix, suffix_length) == 0;
}

struct walk_context {
    const char *directory;
    const char *suffix;
    // The operand's path, then "/" and the path below it being walked.
    char path[PATH_MAX];
    std::size_t operand_length;
};

walk_context walk;

// Plans the template at `walk.path`, whose output is the directory's
// path, "/", and the `below_length` bytes of `below` without the suffix.
void add_item(plan &to, const char *below, std::size_t below_length, const struct stat &status)
{
    if (!make_room(to.items, to.room, to.count + 1)) {
        to.out_of_memory = true;
        return;
    }
    planned &item = to.items[to.count++];
    item = {to.texts_used, 0, 0, status.st_dev, status.st_ino, 0, 0, 0, 0, 0, 0, -1};
    add_text(to, walk.path, std::strlen(walk.path));
    item.output_at = to.texts_used;
    std::size_t directory_length = std::strlen(walk.directory);
    add_text(to, walk.directory, directory_length, true);
    // "out/" and "/" are joined without a second slash.
    if (directory_length == 0 || walk.directory[directory_length - 1] != '/')
        add_text(to, "/", 1, true);
    item.below_at = to.texts_used - item.output_at;
    add_text(to, below, below_length - std::strlen(walk.suffix));
    struct stat output {};
    if (to.out_of_memory)
        return;
    if (stat(text_at(item.output_at), &output) == 0) {
        item.output_device = output.st_dev;
        item.output_inode = output.st_ino;
        return;
    }
    // Back a name at a time to what is there: the run's directory at last.
    char *path = to.texts + item.output_at;
    std::size_t end = std::strlen(path);
    while (end > item.below_at) {
        do
            --end;
        while (end > item.below_at && path[end] != '/');
        char kept = path[end];
        path[end] = '\0';
        bool there = stat(path, &output) == 0;
        path[end] = kept;
        if (there) {
            item.holder_device = output.st_dev;
            item.holder_inode = output.st_ino;
            item.rest_at = end + (kept == '/' ? 1 : 0);
            return;
        }
    }
}

bool same_new_output(const planned &one, const planned &other)
{
    return one.output_inode == 0 && other.output_inode == 0 && one.holder_inode != 0 &&
           one.holder_device == other.holder_device && one.holder_inode == other.holder_inode &&
           std::strcmp(text_at(one.output_at + one.rest_at), text_at(other.output_at + other.rest_at)) == 0;
}

int compare_below(const void *first, const void *second)
{
    auto one = static_cast<const planned *>(first);
    auto other = static_cast<const planned *>(second);
    return std::strcmp(text_at(one->output_at + one->below_at), text_at(other->output_at + other->below_at));
}

// Plans every template below the directory open as `directory`, whose
// path is `walk.path` up to `length`. A link to a directory is not
// entered, and names that begin with ".." are passed over: a mounted
// configuration volume holds its files twice, under such a name and
// through links. Gives 0, or the errno of what could not be read.
//
// The walk keeps the directories open on its way down in a table rather
// than on the stack, so that a tree as deep as a path can name needs no
// more stack than one level: each level adds at least "/x" to a path that
// fits PATH_MAX.
constexpr std::size_t LEVELS_MAX = PATH_MAX / 2;
DIR *open_levels[LEVELS_MAX];
std::size_t level_lengths[LEVELS_MAX];

// Looks at one entry of the deepest directory open: plans it, or opens
// it as the next level down. Gives 0, or the errno of what failed.
int walk_entry(plan &to, const char *name, std::size_t &depth)
{
    DIR *entries = open_levels[depth - 1];
    std::size_t name_length = std::strlen(name);
    std::size_t at = level_lengths[depth - 1];
    std::size_t path_length = at + 1 + name_length;
    if (path_length >= sizeof walk.path)
        return ENAMETOOLONG;
    walk.path[at] = '/';
    std::memcpy(walk.path + at + 1, name, name_length + 1);
    struct stat status {};
    if (fstatat(dirfd(entries), name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (S_ISDIR(status.st_mode)) {
        int below = openat(dirfd(entries), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *opened = below < 0 ? nullptr : fdopendir(below);
        if (opened == nullptr) {
            int error = errno;
            if (below >= 0)
                close(below);
            return error;
        }
        assert(depth < LEVELS_MAX);
        open_levels[depth] = opened;
        level_lengths[depth++] = path_length;
        return 0;
    }
    // A link counts when it leads to a regular file.
    if ((!S_ISLNK(status.st_mode) || fstatat(dirfd(entries), name, &status, 0) == 0) && S_ISREG(status.st_mode) &&
        ends_with(name, name_length, walk.suffix))
        add_item(to, walk.path + walk.operand_length + 1, path_length - walk.operand_length - 1, status);
    return 0;
}

int walk_below(plan &to, int directory, std::size_t length)
{
    DIR *first = fdopendir(directory);
    if (first == nullptr) {
        close(directory);
        return errno;
    }
    open_levels[0] = first;
    level_lengths[0] = length;
    std::size_t depth = 1;
    int error = 0;
    while (depth > 0) {
        errno = 0;
        // One thread: nothing else reads the stream.
        // cppcheck-suppress readdirCalled
        dirent *entry = error == 0 ? readdir(open_levels[depth - 1]) : nullptr;
        if (entry == nullptr) {
            if (error == 0)
                error = errno;
            closedir(open_levels[--depth]);
        } else if (entry->d_name[0] != '.' || (entry->d_name[1] != '\0' && entry->d_name[1] != '.')) {
            error = walk_entry(to, entry->d_name, depth);
        }
    }
    return error;
}

// Plans every operand; false, having told why, when one cannot be.
bool plan_operands(const command_line &command, plan &to)
{
    walk.directory = command.to_directory;
    walk.suffix = command.suffix;
    for (std::size_t operand = 0; operand < command.operand_count; ++operand) {
        const char *path = command.operands[operand];
        std::size_t length = std::strlen(path);
        struct stat status {};
        if (length >= sizeof walk.path || stat(path, &status) != 0)
            return complain("Couldn't open ", path, " (read mode)",
                            std::strerror(length >= sizeof walk.path ? ENAMETOOLONG : errno));
        std::memcpy(walk.path, path, length + 1);
        if (!S_ISDIR(status.st_mode)) {
            const char *slash = std::strrchr(path, '/');
            const char *base = slash != nullptr ? slash + 1 : path;
            std::size_t base_length = length - static_cast<std::size_t>(base - path);
            if (!ends_with(base, base_length, walk.suffix))
                return complain("Couldn't render ", path, " (its name does not end with the templates' suffix)",
                                nullptr);
            add_item(to, base, base_length, status);
            continue;
        }
        // A directory named with a slash at its end is walked without a
        // second one.
        while (length > 1 && walk.path[length - 1] == '/')
            walk.path[--length] = '\0';
        walk.operand_length = length;
        std::size_t first = to.count;
        int directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int error = directory < 0 ? errno : walk_below(to, directory, length);
        if (error != 0)
            return complain("Couldn't read ", walk.path, "", std::strerror(error));
        // A directory's templates in the byte order of their paths below it.
        std::qsort(to.items + first, to.count - first, sizeof(planned), compare_below);
    }
    return !to.out_of_memory || complain("Couldn't plan ", "every template", " (out of memory)", nullptr);
}

// Refuses, before anything is written, two templates with one output and
// an output that is one of the templates, by name or through a link (in
// the directory, an output is one file under two names). A run renders
// hundreds of templates, not millions: each pair is compared.
bool plan_is_sound(const plan &to)
{
    for (std::size_t i = 0; i < to.count; ++i) {
        const planned &item = to.items[i];
        const char *output = text_at(item.output_at);
        for (std::size_t j = 0; j < to.count; ++j) {
            const planned &other = to.items[j];
            const char *reason = nullptr;
            if (item.output_inode != 0 && other.device == item.output_device && other.inode == item.output_inode)
                reason = "it is one of the templates";
            else if (j > i && (std::strcmp(output, text_at(other.output_at)) == 0 ||
                               (item.output_inode != 0 && other.output_device == item.output_device &&
                                other.output_inode == item.output_inode) ||
                               same_new_output(item, other)))
                reason = "two templates are rendered to it";
            if (reason != nullptr)
                return complain("Couldn't write ", output, "", reason);
        }
    }
    return true;
}

// Where a subdirectory of the run's directory is made or removed: its
// name is resolved as the two-operand form resolves an output's, so that
// a link is followed only where that form would follow it.
resolved_place directory_place;
name_trail directory_trail;

// Makes the directory `path` (`remove` false) or removes it if it is
// empty; gives 0, EEXIST for one there already, or the errno of what
// failed.
int at_directory(const char *path, bool remove)
{
    file_failure found = resolve_place(path, directory_place, directory_trail);
    if (failed(found))
        return found.system_error;
    int error = EEXIST;
    if (remove)
        unlinkat(directory_place.directory, directory_place.name, AT_REMOVEDIR);
    else if (directory_place.identity.kind == file_kind::Missing)
        error = mkdirat(directory_place.directory, directory_place.name, 0777) == 0 ? 0 : errno;
    close(directory_place.directory);
    if (directory_place.found != -1)
        close(directory_place.found);
    return error;
}

// Makes the directories that lead to an output below the run's directory,
// as mkdir -p does, and records those it made; gives 0 or the errno of
// one that could not be made.
int make_directories(plan &to, const planned &item)
{
    char *path = to.texts + item.output_at;
    for (char *slash = std::strchr(path + item.below_at, '/'); slash != nullptr; slash = std::strchr(slash + 1, '/')) {
        *slash = '\0';
        int error = at_directory(path, false);
        *slash = '/';
        // One that cannot be recorded stays after a failed run.
        if (error == 0 && make_room(to.made, to.made_room, to.made_count + 2)) {
            to.made[to.made_count++] = item.output_at;
            to.made[to.made_count++] = static_cast<std::size_t>(slash - path);
        }
        if (error != 0 && error != EEXIST)
            return error;
    }
    return 0;
}

// What a failed strict run made, removed in the reverse order; what is
// not empty by now stays.
void remove_made_directories(plan &to)
{
    while (to.made_count > 0) {
        to.made_count -= 2;
        char *end = to.texts + to.made[to.made_count] + to.made[to.made_count + 1];
        *end = '\0';
        at_directory(to.texts + to.made[to.made_count], true);
        *end = '/';
    }
}

int exit_status(pid_t process)
{
    int status = 0;
    while (waitpid(process, &status, 0) < 0)
        if (errno != EINTR)
            return FAILED;
    return WIFEXITED(status) ? WEXITSTATUS(status) : FAILED;
}

// A strict rendering and the run that started it speak in single bytes.
constexpr char READY = 'R';
constexpr char INSTALL = 'I';
constexpr char INSTALLED = 'D';
constexpr char KEEP = 'K';

bool tell(int line, char word)
{
    // A rendering that is gone is no reason to end the run with SIGPIPE.
    while (send(line, &word, 1, MSG_NOSIGNAL) < 0)
        if (errno != EINTR)
            return false;
    return true;
}

// The word heard, or 0 when the other end closed its line or is gone.
char hear(int line)
{
    char word = 0;
    while (read(line, &word, 1) < 0 && errno == EINTR) {
    }
    return word;
}

// Starts the rendering of item `at`. In strict mode it is given a line
// and waits, once its text is ready, to be told to install. Gives false,
// having told why, when it cannot be started.
bool start_rendering(plan &to, std::size_t at, bool strict, rendering &child)
{
    planned &item = to.items[at];
    int lines[2] = {-1, -1};
    int error = make_directories(to, item);
    if (error != 0) {
        write_message("Couldn't open ", text_at(item.output_at), " (write mode)", std::strerror(error));
        return false;
    }
    if (strict && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lines) != 0)
        error = errno;
    if (error == 0) {
        item.process = fork();
        if (item.process < 0)
            error = errno;
    }
    // No process of its own, or no line to it.
    if (error != 0) {
        write_message("Couldn't render ", text_at(item.template_at), "", std::strerror(error));
        return false;
    }
    if (item.process == 0) {
        // The lines of the renderings before this one are theirs.
        for (std::size_t i = 0; i < at; ++i)
            if (to.items[i].line >= 0)
                close(to.items[i].line);
        close(lines[0]);
        child = {text_at(item.template_at), text_at(item.output_at), lines[1]};
        return true;
    }
    close(lines[1]);
    item.line = lines[0];
    return true;
}

// Ends what a failed strict run started: each rendering still running
// gets `signal_number` (0 for none) and hears its line close, so that it
// changes nothing or takes back what it installed, holding signals off,
// and is waited for; then the directories made are removed.
// Gives true when every one of them ended with status 0.
bool end_renderings(plan &to, int signal_number)
{
    bool all_succeeded = true;
    for (std::size_t i = 0; i < to.count; ++i) {
        planned &item = to.items[i];
        if (item.process > 0) {
            kill(item.process, signal_number);
            close(item.line);
            int status = 0;
            if (waitpid(item.process, &status, 0) != item.process || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                all_succeeded = false;
            item.process = 0;
        }
    }
    remove_made_directories(to);
    return all_succeeded;
}

// The signals sent to end a run. A strict run that one of them ends ends
// as a failed one does. A rendering that has not yet put its own handlers
// in place simply ends.
constexpr int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
pid_t strict_run_process;

extern "C" void end_strict_run(int signal_number)
{
    if (getpid() == strict_run_process)
        end_renderings(the_plan, signal_number);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// The order of outputs that are there already by their identities, then
// of the paths (new outputs first).
int compare_outputs(const void *first, const void *second)
{
    auto one = static_cast<const planned *>(first);
    auto other = static_cast<const planned *>(second);
    if (one->output_device != other->output_device)
        return one->output_device < other->output_device ? -1 : 1;
    if (one->output_inode != other->output_inode)
        return one->output_inode < other->output_inode ? -1 : 1;
    return std::strcmp(text_at(one->output_at), text_at(other->output_at));
}

// A strict run holds each output's lock from its rendering's start to the
// end: its renderings start in the order of the outputs' identities, so
// that two runs that share outputs lock them in one order and follow one
// another. It holds a line to each waiting rendering, and ends as a
// failure does when a signal ends it.
void prepare_strict_run(plan &to)
{
    std::qsort(to.items, to.count, sizeof(planned), compare_outputs);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    strict_run_process = getpid();
    // One that was ignored when the run began stays ignored.
    for (int signal_number : ENDING_SIGNALS)
        if (signal(signal_number, end_strict_run) == SIG_IGN)
            signal(signal_number, SIG_IGN);
}

// Only when every strict rendering is ready do they install, one after
// another; a failed install takes back the ones before it.
int install_all_or_nothing(plan &to, std::size_t started, bool all_ready)
{
    std::size_t installed = 0;
    while (all_ready && installed < started && tell(to.items[installed].line, INSTALL) &&
           hear(to.items[installed].line) == INSTALLED)
        ++installed;
    bool kept = all_ready && installed == started;
    if (kept) {
        // Told to keep, some would and the rest would hear this process
        // end and take theirs back: a signal waits until all have heard.
        signals_blocked blocked;
        for (std::size_t i = 0; i < started; ++i)
            tell(to.items[i].line, KEEP);
    }
    // Each directory made holds a kept output, and stays. One rendering
    // that did not end well after it was told to keep (killed before it
    // could settle) leaves its run failed.
    bool all_succeeded = end_renderings(to, 0);
    return kept && all_succeeded ? 0 : FAILED;
}

// Plans the run and writes its banner; false, having told why, when
// nothing may be rendered. Standard error open on a template or an
// output, even one planned before a fault stopped the plan, would take the
// banner and the messages into it: nothing is said then, as in the
// two-operand form.
bool plan_run(const command_line &command, const char *banner, plan &to)
{
    struct stat directory {};
    int error = stat(command.to_directory, &directory) != 0 ? errno : S_ISDIR(directory.st_mode) ? 0 : ENOTDIR;
    bool sound = error == 0 ? plan_operands(command, to) && plan_is_sound(to)
                            : complain("Couldn't open ", command.to_directory, " (write mode)", std::strerror(error));
    struct stat standard_error {};
    bool known = fstat(2, &standard_error) == 0;
    for (std::size_t i = 0; known && i < to.count; ++i) {
        const planned &item = to.items[i];
        if ((item.device == standard_error.st_dev && item.inode == standard_error.st_ino) ||
            (item.output_device == standard_error.st_dev && item.output_inode == standard_error.st_ino))
            return false;
    }
    if (banner != nullptr)
        write_all(2, banner, std::strlen(banner));
    if (!sound)
        write_message(planning_fault.before, planning_fault.path, planning_fault.after, planning_fault.reason);
    return sound;
}

} // namespace

int render_into_directory(const command_line &command, const run_settings &settings, const char *banner,
                          rendering &child)
{
    plan &to = the_plan;
    if (!plan_run(command, banner, to))
        return FAILED;
    bool strict = settings.strict;
    if (strict)
        prepare_strict_run(to);
    // Every template is expanded, so that each one's faults are told;
    // without strict mode each then stands on its own.
    bool all_ready = true;
    std::size_t started = 0;
    for (; started < to.count; ++started) {
        if (!start_rendering(to, started, strict, child)) {
            all_ready = false;
            if (strict)
                break;
            continue;
        }
        const planned &item = to.items[started];
        if (item.process == 0)
            return -1;
        if (strict ? hear(item.line) != READY : exit_status(item.process) != 0)
            all_ready = false;
    }
    if (!strict)
        return all_ready ? 0 : FAILED;
    return install_all_or_nothing(to, started, all_ready);
}

bool ready_to_install(const rendering &child)
{
    if (!tell(child.coordinator, READY) || hear(child.coordinator) != INSTALL)
        return false;
    // From here a signal would keep this output whatever became of the
    // others: it is held off to the end, and the run that started this
    // one, which a signal ends, settles them all (hearing it gone, each
    // takes back what it installed).
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    return true;
}

bool installed_and_kept(const rendering &child)
{
    return tell(child.coordinator, INSTALLED) && hear(child.coordinator) == KEEP;
}
