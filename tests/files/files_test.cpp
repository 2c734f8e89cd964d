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
        ok = resolve_place(path.c_str(), place, trail);
        error = ok ? 0 : errno;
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
        if (target.ok)
            descriptor = open_replacement(target.place, -1, record);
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
    ASSERT_TRUE(install_replacement(replacement.record));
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
    ASSERT_TRUE(install_replacement(replacement.record));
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
        EXPECT_FALSE(install_replacement(replacement.record));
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
    EXPECT_EQ(open_replacement(target.place, -1, record), -1) << "another file than the one found";
    EXPECT_EQ(directory.temporary_files(), 0);
    EXPECT_EQ(read_file(directory.at("conf")), "someone else's\n");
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
