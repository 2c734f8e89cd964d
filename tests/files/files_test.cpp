// Where a name leads, resolved one entry at a time, and replacing a file by
// a new one written beside it: the target as it was when the replacement
// was opened is the only thing ever replaced, and a replacement that is not
// installed leaves nothing behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "files/files.hpp"
#include "files/output_plan.hpp"

namespace {

using std::string;

int not_dot_or_dot_dot(const dirent *entry)
{
    return string(entry->d_name) != "." && string(entry->d_name) != ".." ? 1 : 0;
}

int remove_entry(const char *path, const struct stat * /*status*/, int /*kind*/, FTW * /*where*/)
{
    return remove(path);
}

// A scratch directory, removed with what it holds.
class scratch_directory {
  public:
    scratch_directory()
    {
        char pattern[] = "/tmp/envfill-files-XXXXXX";
        path = mkdtemp(pattern);
    }
    // It holds files, links, FIFOs and directories of those.
    ~scratch_directory()
    {
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    scratch_directory(const scratch_directory &) = delete;
    scratch_directory &operator=(const scratch_directory &) = delete;

    [[nodiscard]] string at(const string &name) const
    {
        return path + "/" + name;
    }

    // Names in the directory that start with the replacement's prefix.
    [[nodiscard]] int temporary_files() const
    {
        int count = 0;
        for (const string &name : names())
            count += name.rfind(".envfill-", 0) == 0 ? 1 : 0;
        return count;
    }

    [[nodiscard]] std::vector<string> names() const
    {
        std::vector<string> found;
        dirent **entries = nullptr;
        int count = scandir(path.c_str(), &entries, not_dot_or_dot_dot, alphasort);
        if (count < 0 || entries == nullptr)
            return found;
        for (int i = 0; i < count; ++i) {
            found.emplace_back(entries[i]->d_name);
            std::free(entries[i]);
        }
        std::free(entries);
        return found;
    }

  private:
    string path;
};

void write_file(const string &path, const string &text, mode_t mode = 0644)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    chmod(path.c_str(), mode);
}

string read_file(const string &path)
{
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return "<missing>";
    string text;
    char buffer[256];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    std::fclose(file);
    return text;
}

bool write_text(int descriptor, const string &text)
{
    return write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

mode_t permission_bits(const string &path)
{
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// A name resolved as the front end resolves it; the place is kept for as
// long as this lives.
struct resolved {
    resolved_place place{};
    name_trail trail{};
    bool ok = false;
    int error = 0;

    explicit resolved(const string &path)
    {
        file_failure failure = resolve_place(path.c_str(), place, trail);
        ok = !failed(failure);
        error = failure.system_error;
    }
    ~resolved()
    {
        if (place.found != -1)
            close(place.found);
        if (place.directory != -1)
            close(place.directory);
    }
    resolved(const resolved &) = delete;
    resolved &operator=(const resolved &) = delete;
};

struct stat status_of(const string &path)
{
    struct stat status {};
    stat(path.c_str(), &status);
    return status;
}

// The replacement of one file, opened and then left to the test to write,
// install or discard.
struct replacing {
    resolved target;
    file_replacement record{};
    int descriptor = -1;

    explicit replacing(const string &path) : target(path)
    {
        if (target.ok && !failed(open_replacement(target.place, -1, record)))
            descriptor = record.descriptor;
    }
};

TEST(Replacement, MissingTargetIsCreatedWithTheUsualPermissions)
{
    scratch_directory directory;
    mode_t mask = umask(022);
    replacing replacement(directory.at("new"));
    ASSERT_NE(replacement.descriptor, -1);
    EXPECT_EQ(read_file(directory.at("new")), "<missing>") << "the target appears only once installed";
    ASSERT_TRUE(write_text(replacement.descriptor, "text\n"));
    ASSERT_FALSE(failed(install_replacement(replacement.record)));
    settle_replacement(replacement.record, true);
    umask(mask);
    EXPECT_EQ(read_file(directory.at("new")), "text\n");
    EXPECT_EQ(permission_bits(directory.at("new")), 0644U);
    EXPECT_EQ(directory.temporary_files(), 0);
}

TEST(Replacement, ExistingTargetKeepsItsModeAndAttributes)
{
    scratch_directory directory;
    write_file(directory.at("conf"), "old\n", 0640);
    bool has_attribute = setxattr(directory.at("conf").c_str(), "user.origin", "deploy", 6, 0) == 0;
    replacing replacement(directory.at("conf"));
    ASSERT_NE(replacement.descriptor, -1);
    ASSERT_TRUE(write_text(replacement.descriptor, "new\n"));
    EXPECT_EQ(read_file(directory.at("conf")), "old\n") << "the target is untouched until installed";
    ASSERT_FALSE(failed(install_replacement(replacement.record)));
    settle_replacement(replacement.record, true);
    EXPECT_EQ(read_file(directory.at("conf")), "new\n");
    EXPECT_EQ(permission_bits(directory.at("conf")), 0640U);
    EXPECT_EQ(directory.temporary_files(), 0) << "the file put aside is removed";
    if (has_attribute) {
        char value[16] = {};
        EXPECT_EQ(getxattr(directory.at("conf").c_str(), "user.origin", value, sizeof value), 6);
        EXPECT_STREQ(value, "deploy");
    }
}

TEST(Replacement, DiscardedReplacementLeavesNothingBehind)
{
    scratch_directory directory;
    write_file(directory.at("conf"), "old\n");
    replacing replacement(directory.at("conf"));
    ASSERT_NE(replacement.descriptor, -1);
    EXPECT_EQ(directory.temporary_files(), 1);
    ASSERT_TRUE(write_text(replacement.descriptor, "new\n"));
    discard_replacement();
    discard_replacement();
    EXPECT_EQ(directory.temporary_files(), 0);
    EXPECT_EQ(read_file(directory.at("conf")), "old\n");
}

// What happens to the name between opening and installing: each change
// keeps the replacement from being installed, and leaves the name as the
// change left it.
struct meddling_case {
    const char *name;
    bool target_exists;
    void (*meddle)(const scratch_directory &);
    const char *left_under_the_name;
};

void write_other_file(const scratch_directory &directory)
{
    write_file(directory.at("other"), "someone else's\n");
    rename(directory.at("other").c_str(), directory.at("conf").c_str());
}

void link_elsewhere(const scratch_directory &directory)
{
    write_file(directory.at("elsewhere"), "someone else's\n");
    unlink(directory.at("conf").c_str());
    symlink("elsewhere", directory.at("conf").c_str());
}

void remove_target(const scratch_directory &directory)
{
    unlink(directory.at("conf").c_str());
}

const meddling_case meddling_cases[] = {
    {"another file renamed over the target", true, write_other_file, "someone else's\n"},
    {"the target swapped for a link", true, link_elsewhere, "someone else's\n"},
    {"the target removed", true, remove_target, "<missing>"},
    {"a file created where there was none", false, write_other_file, "someone else's\n"},
};

TEST(Replacement, NameChangedMeanwhileIsNotReplaced)
{
    for (const meddling_case &row : meddling_cases) {
        SCOPED_TRACE(row.name);
        scratch_directory directory;
        if (row.target_exists)
            write_file(directory.at("conf"), "old\n");
        replacing replacement(directory.at("conf"));
        ASSERT_NE(replacement.descriptor, -1);
        ASSERT_TRUE(write_text(replacement.descriptor, "new\n"));
        row.meddle(directory);
        EXPECT_TRUE(failed(install_replacement(replacement.record)));
        discard_replacement();
        EXPECT_EQ(read_file(directory.at("conf")), row.left_under_the_name);
        EXPECT_EQ(directory.temporary_files(), 0);
    }
}

TEST(Replacement, RefusesWhatIsNotTheRegularFileFound)
{
    scratch_directory directory;
    mkfifo(directory.at("fifo").c_str(), 0644);
    replacing fifo(directory.at("fifo"));
    EXPECT_EQ(fifo.descriptor, -1) << "not a regular file";

    write_file(directory.at("conf"), "old\n");
    resolved target(directory.at("conf"));
    ASSERT_TRUE(target.ok);
    write_other_file(directory);
    file_replacement record{};
    EXPECT_TRUE(failed(open_replacement(target.place, -1, record))) << "another file than the one found";
    EXPECT_EQ(directory.temporary_files(), 0);
    EXPECT_EQ(read_file(directory.at("conf")), "someone else's\n");
}

// A replacement settled after it went in: kept, the file it replaced is
// gone; taken back (what had to follow it failed), the name is as it was.
TEST(Replacement, InstalledReplacementIsKeptOrTakenBack)
{
    for (bool target_exists : {true, false}) {
        for (bool keep : {true, false}) {
            SCOPED_TRACE(string(target_exists ? "existing target, " : "new output, ") + (keep ? "kept" : "taken back"));
            scratch_directory directory;
            if (target_exists)
                write_file(directory.at("conf"), "old\n");
            replacing replacement(directory.at("conf"));
            ASSERT_NE(replacement.descriptor, -1);
            ASSERT_TRUE(write_text(replacement.descriptor, "new\n"));
            ASSERT_FALSE(failed(install_replacement(replacement.record)));
            EXPECT_EQ(read_file(directory.at("conf")), "new\n") << "in place before it is settled";
            settle_replacement(replacement.record, keep);
            discard_replacement();
            EXPECT_EQ(read_file(directory.at("conf")), keep ? "new\n" : target_exists ? "old\n" : "<missing>");
            EXPECT_EQ(directory.temporary_files(), 0);
        }
    }
}

// What a test does at a race point, once: the scratch directory it works
// in, and the change it makes there.
struct race_action {
    race_point point;
    void (*act)(const scratch_directory &);
};
const scratch_directory *race_directory = nullptr;
const race_action *race_actions = nullptr;
std::size_t race_action_count = 0;
std::size_t race_actions_done = 0;

void step_in(race_point point)
{
    if (race_actions_done < race_action_count && race_actions[race_actions_done].point == point)
        race_actions[race_actions_done++].act(*race_directory);
}

// Sets the hook for as long as it lives.
class racing {
  public:
    racing(const scratch_directory &directory, const race_action *actions, std::size_t count)
    {
        race_directory = &directory;
        race_actions = actions;
        race_action_count = count;
        race_actions_done = 0;
        race_seam = step_in;
    }
    ~racing()
    {
        race_seam = nullptr;
    }
    racing(const racing &) = delete;
    racing &operator=(const racing &) = delete;
};

bool all_race_actions_done()
{
    return race_actions_done == race_action_count;
}

void rename_third_over_conf(const scratch_directory &directory)
{
    write_file(directory.at("third"), "a third file\n");
    rename(directory.at("third").c_str(), directory.at("conf").c_str());
}

// Takes the new file away from under its temporary name and puts a decoy
// there.
void plant_decoy(const scratch_directory &directory)
{
    for (const string &name : directory.names()) {
        if (name.rfind(".envfill-", 0) != 0)
            continue;
        rename(directory.at(name).c_str(), directory.at("stolen").c_str());
        write_file(directory.at(name), "decoy\n");
    }
}

// Each check before the exchange, and the undo after it, met by a change
// made in the instant between the check and its action: the target is
// never left holding what the run did not decide on, and the run leaves
// nothing of its own behind.
struct exchange_race_case {
    const char *name;
    std::initializer_list<race_action> actions;
    const char *left_under_the_name;
    bool decoy_stays;
};

const exchange_race_case exchange_race_cases[] = {
    {"another file renamed in before the exchange",
     {{race_point::BeforeExchange, write_other_file}},
     "someone else's\n",
     false},
    {"a decoy under the temporary name before the exchange",
     {{race_point::BeforeExchange, plant_decoy}},
     "old\n",
     true},
    {"another file renamed in before the exchange, and a third before the undo",
     {{race_point::BeforeExchange, write_other_file}, {race_point::BeforeUndo, rename_third_over_conf}},
     "someone else's\n",
     false},
};

TEST(Replacement, ChangesBetweenCheckAndExchangeAreUndone)
{
    for (const exchange_race_case &row : exchange_race_cases) {
        SCOPED_TRACE(row.name);
        scratch_directory directory;
        write_file(directory.at("conf"), "old\n");
        replacing replacement(directory.at("conf"));
        ASSERT_NE(replacement.descriptor, -1);
        ASSERT_TRUE(write_text(replacement.descriptor, "new\n"));
        std::vector<race_action> actions(row.actions);
        file_failure installed{};
        {
            racing race(directory, actions.data(), actions.size());
            installed = install_replacement(replacement.record);
            EXPECT_TRUE(all_race_actions_done());
        }
        EXPECT_STREQ(installed.own_reason, ANOTHER_FILE_IN_ITS_PLACE);
        discard_replacement();
        EXPECT_EQ(read_file(directory.at("conf")), row.left_under_the_name);
        int decoys = 0;
        for (const string &name : directory.names())
            decoys += name.rfind(".envfill-", 0) == 0 && read_file(directory.at(name)) == "decoy\n" ? 1 : 0;
        EXPECT_EQ(decoys, row.decoy_stays ? 1 : 0) << "a decoy is not the run's to remove";
        EXPECT_EQ(directory.temporary_files(), row.decoy_stays ? 1 : 0);
    }
}

// A new output whose name someone takes in the instant before the run
// names its file: the run fails and leaves their file, with or without
// renames that refuse to replace.
TEST(Replacement, NameTakenBeforeTheNewOutputIsNamedIsLeftAlone)
{
    scratch_directory directory;
    replacing replacement(directory.at("conf"));
    ASSERT_NE(replacement.descriptor, -1);
    ASSERT_TRUE(write_text(replacement.descriptor, "new\n"));
    const race_action actions[] = {{race_point::BeforeNaming, write_other_file}};
    file_failure installed{};
    {
        racing race(directory, actions, 1);
        installed = install_replacement(replacement.record);
    }
    EXPECT_EQ(installed.system_error, EEXIST);
    discard_replacement();
    EXPECT_EQ(read_file(directory.at("conf")), "someone else's\n");
    EXPECT_EQ(directory.temporary_files(), 0);
}

// A descriptor open on `path` for `access`, closed when this goes.
struct open_file {
    int descriptor;
    open_file(const string &path, int access) : descriptor(open(path.c_str(), access | O_CLOEXEC)) {}
    ~open_file()
    {
        if (descriptor != -1)
            close(descriptor);
    }
    open_file(const open_file &) = delete;
    open_file &operator=(const open_file &) = delete;
};

// Another process's lock (any descriptor of another open file conflicts
// with flock's) is waited for only as long as the run was told, then
// named; an exclusive and a shared one alike.
TEST(Locks, LockHeldElsewhereIsWaitedForThenNamed)
{
    scratch_directory directory;
    write_file(directory.at("conf"), "old\n");
    for (int held : {LOCK_EX, LOCK_SH}) {
        open_file other(directory.at("conf"), O_RDONLY);
        ASSERT_EQ(flock(other.descriptor, held), 0);
        open_file mine(directory.at("conf"), O_RDONLY);
        EXPECT_STREQ(lock_file(mine.descriptor, 0).own_reason, LOCK_HELD);
        int both[] = {mine.descriptor};
        EXPECT_STREQ(lock_in_order(both, 1, 0).own_reason, LOCK_HELD);
        flock(other.descriptor, LOCK_UN);
        EXPECT_FALSE(failed(lock_file(mine.descriptor, 0))) << "free once the other lets go";
    }
}

TEST(Locks, SeveralTargetsAreLockedInTheOrderOfTheirIdentities)
{
    scratch_directory directory;
    const char *names[] = {"a", "b", "c", "d"};
    for (const char *name : names)
        write_file(directory.at(name), "x\n");
    open_file d(directory.at("d"), O_RDONLY);
    open_file b(directory.at("b"), O_RDONLY);
    open_file c(directory.at("c"), O_RDONLY);
    open_file a(directory.at("a"), O_RDONLY);
    int descriptors[] = {d.descriptor, b.descriptor, c.descriptor, a.descriptor};
    ASSERT_FALSE(failed(lock_in_order(descriptors, 4, 0)));
    for (std::size_t i = 1; i < 4; ++i) {
        struct stat earlier {};
        struct stat later {};
        fstat(descriptors[i - 1], &earlier);
        fstat(descriptors[i], &later);
        EXPECT_TRUE(earlier.st_dev < later.st_dev || (earlier.st_dev == later.st_dev && earlier.st_ino < later.st_ino));
    }
    open_file other(directory.at("c"), O_RDONLY);
    EXPECT_NE(flock(other.descriptor, LOCK_EX | LOCK_NB), 0) << "every one of them is held";
}

void remove_conf(const scratch_directory &directory)
{
    unlink(directory.at("conf").c_str());
}

void put_fifo_at_conf(const scratch_directory &directory)
{
    unlink(directory.at("conf").c_str());
    mkfifo(directory.at("conf").c_str(), 0644);
}

// What the name leads to once the lock is held: the file locked, or the
// file the lock's last holder put in its place (which is then locked in
// turn and read), or nothing a run could write.
struct relock_case {
    const char *name;
    std::initializer_list<race_action> actions;
    const char *reason;
    const char *read_after;
};

const relock_case relock_cases[] = {
    {"the file locked", {}, nullptr, "old\n"},
    {"another file put in its place", {{race_point::AfterLock, write_other_file}}, nullptr, "someone else's\n"},
    {"another file, and then a third",
     {{race_point::AfterLock, write_other_file}, {race_point::AfterLock, rename_third_over_conf}},
     nullptr,
     "a third file\n"},
    {"the name removed", {{race_point::AfterLock, remove_conf}}, ANOTHER_FILE_IN_ITS_PLACE, nullptr},
    {"a FIFO in its place", {{race_point::AfterLock, put_fifo_at_conf}}, ANOTHER_FILE_IN_ITS_PLACE, nullptr},
};

TEST(Locks, NameIsLookedAtAgainOnceTheLockIsHeld)
{
    for (const relock_case &row : relock_cases) {
        SCOPED_TRACE(row.name);
        scratch_directory directory;
        write_file(directory.at("conf"), "old\n");
        resolved target(directory.at("conf"));
        ASSERT_TRUE(target.ok);
        int descriptor = -1;
        ASSERT_FALSE(failed(open_template_at(target.place, descriptor)));
        std::vector<race_action> actions(row.actions);
        file_failure locked{};
        {
            racing race(directory, actions.data(), actions.size());
            locked = lock_target(target.place, O_RDONLY, descriptor);
            EXPECT_TRUE(all_race_actions_done());
        }
        if (row.reason != nullptr) {
            EXPECT_STREQ(locked.own_reason, row.reason);
        } else {
            ASSERT_FALSE(failed(locked)) << failure_reason(locked);
            char text[64] = {};
            EXPECT_EQ(string(text, static_cast<std::size_t>(pread(descriptor, text, sizeof text, 0))), row.read_after);
            struct stat named = status_of(directory.at("conf"));
            EXPECT_EQ(target.place.identity.file, static_cast<unsigned long long>(named.st_ino));
            EXPECT_FALSE(failed(check_target(target.place, descriptor)));
            write_other_file(directory);
            EXPECT_STREQ(check_target(target.place, descriptor).own_reason, ANOTHER_FILE_IN_ITS_PLACE);
        }
        if (descriptor != -1)
            close(descriptor);
    }
}

// Where names lead. `lands_at` is the file the place must hold, relative to
// the scratch directory ("" for a place that holds nothing yet), and
// `holder` the directory that holds it.
struct place_case {
    const char *name;
    const char *path;
    int error;
    const char *last_name;
    const char *holder;
    const char *lands_at;
};

const place_case place_cases[] = {
    {"a file", "conf", 0, "conf", ".", "conf"},
    {"a file through a link to its directory", "dir_link/inner", 0, "inner", "sub", "sub/inner"},
    {"a link to a file", "file_link", 0, "conf", ".", "conf"},
    {"a chain of links, one of them absolute", "chain", 0, "inner", "sub", "sub/inner"},
    {"up and down again", "sub/../sub/./inner", 0, "inner", "sub", "sub/inner"},
    {"a name not there yet", "sub/new", 0, "new", "sub", ""},
    {"a link that leads nowhere yet", "dangling", 0, "absent", "sub", ""},
    {"a directory that is not there", "nowhere/new", ENOENT, nullptr, nullptr, nullptr},
    {"a file used as a directory", "conf/new", ENOTDIR, nullptr, nullptr, nullptr},
    {"a name that ends with a slash", "sub/", EISDIR, nullptr, nullptr, nullptr},
    {"a name that ends with ..", "sub/..", EISDIR, nullptr, nullptr, nullptr},
    {"links that lead to each other", "loop_a", ELOOP, nullptr, nullptr, nullptr},
    {"an empty name", "", ENOENT, nullptr, nullptr, nullptr},
};

TEST(Places, NamesLeadWhereTheSystemWouldTakeThem)
{
    scratch_directory directory;
    mkdir(directory.at("sub").c_str(), 0755);
    write_file(directory.at("conf"), "c");
    write_file(directory.at("sub/inner"), "i");
    symlink("sub", directory.at("dir_link").c_str());
    symlink("conf", directory.at("file_link").c_str());
    symlink((directory.at("dir_link") + "/inner").c_str(), directory.at("chain_end").c_str());
    symlink("chain_end", directory.at("chain").c_str());
    symlink("sub/absent", directory.at("dangling").c_str());
    symlink("loop_b", directory.at("loop_a").c_str());
    symlink("loop_a", directory.at("loop_b").c_str());
    for (const place_case &row : place_cases) {
        SCOPED_TRACE(row.name);
        resolved found(*row.path == '\0' ? string() : directory.at(row.path));
        if (row.error != 0) {
            EXPECT_FALSE(found.ok);
            EXPECT_EQ(found.error, row.error) << std::strerror(found.error);
            EXPECT_EQ(found.place.directory, -1);
            continue;
        }
        ASSERT_TRUE(found.ok) << std::strerror(found.error);
        EXPECT_STREQ(found.place.name, row.last_name);
        struct stat holder {};
        ASSERT_EQ(fstat(found.place.directory, &holder), 0);
        struct stat expected_holder = status_of(directory.at(row.holder));
        EXPECT_EQ(holder.st_ino, expected_holder.st_ino);
        if (*row.lands_at == '\0') {
            EXPECT_EQ(found.place.identity.kind, file_kind::Missing);
            EXPECT_EQ(found.place.found, -1);
            continue;
        }
        struct stat expected = status_of(directory.at(row.lands_at));
        EXPECT_EQ(found.place.identity.kind, file_kind::Regular);
        EXPECT_EQ(found.place.identity.file, static_cast<unsigned long long>(expected.st_ino));
        EXPECT_FALSE(found.place.through_kernel_link);
    }
}

// Whatever another process puts under the name between the walk and the
// open (a directory, a link, a FIFO, another file), the open says that the
// name changed, not what the open of the newcomer would blame; a name that
// led nowhere any more is missing.
struct renamed_in_case {
    const char *name;
    void (*meddle)(const string &path);
    const char *reason;
    int error;
};

const renamed_in_case renamed_in_cases[] = {
    {"a directory",
     [](const string &path) {
         unlink(path.c_str());
         mkdir(path.c_str(), 0755);
     },
     NAME_CHANGED, 0},
    {"a link to the file itself",
     [](const string &path) {
         rename(path.c_str(), (path + ".moved").c_str());
         symlink((path + ".moved").c_str(), path.c_str());
     },
     NAME_CHANGED, 0},
    // Opened for writing without a reader, it would say "No such device
    // or address".
    {"a FIFO",
     [](const string &path) {
         unlink(path.c_str());
         mkfifo(path.c_str(), 0644);
     },
     NAME_CHANGED, 0},
    {"another file, unreadable",
     [](const string &path) {
         write_file(path + ".new", "other\n", 0);
         rename((path + ".new").c_str(), path.c_str());
     },
     NAME_CHANGED, 0},
    {"nothing", [](const string &path) { unlink(path.c_str()); }, nullptr, ENOENT},
};

TEST(Opening, NameChangedBetweenTheWalkAndTheOpenIsSaidSo)
{
    for (const renamed_in_case &row : renamed_in_cases) {
        for (bool output : {false, true}) {
            SCOPED_TRACE(string(row.name) + (output ? ", opening the output" : ", opening the template"));
            scratch_directory directory;
            write_file(directory.at("f"), "text\n");
            resolved found(directory.at("f"));
            ASSERT_TRUE(found.ok);
            row.meddle(directory.at("f"));
            int descriptor = -1;
            file_failure failure =
                output ? open_output_at(found.place, descriptor) : open_template_at(found.place, descriptor);
            EXPECT_EQ(failure.own_reason, row.reason);
            EXPECT_EQ(failure.system_error, row.error) << std::strerror(failure.system_error);
            EXPECT_EQ(descriptor, -1);
            if (descriptor != -1)
                close(descriptor);
        }
    }
}

// /dev/stdout and its kind lead through links that the kernel makes, whose
// text is no path when standard output is a pipe: the place is what the
// descriptor has open.
TEST(Places, StandardOutputByNameIsWhatItHasOpen)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    int saved = dup(1);
    ASSERT_EQ(dup2(ends[1], 1), 1);
    file_identity standard_output{};
    bool identified = identify_descriptor(1, standard_output);
    resolved found("/dev/stdout");
    dup2(saved, 1);
    close(saved);
    close(ends[0]);
    close(ends[1]);
    ASSERT_TRUE(identified);
    ASSERT_TRUE(found.ok) << std::strerror(found.error);
    EXPECT_TRUE(found.place.through_kernel_link);
    EXPECT_EQ(found.place.identity.kind, file_kind::Fifo);
    EXPECT_TRUE(same_file(found.place.identity, standard_output));
}

// Two resolutions of names that meet at an entry agree while the entry
// holds the same file, and disagree once it was given another.
TEST(Places, TrailsShowANameThatChangedBetweenResolutions)
{
    scratch_directory directory;
    write_file(directory.at("conf"), "old\n");
    resolved first(directory.at("conf"));
    resolved again(directory.at("conf"));
    write_other_file(directory);
    resolved after_the_change(directory.at("conf"));
    ASSERT_TRUE(first.ok && again.ok && after_the_change.ok);
    EXPECT_TRUE(trails_agree(first.trail, again.trail));
    EXPECT_FALSE(trails_agree(first.trail, after_the_change.trail));
}

} // namespace
