// Replacing a file by a new one written beside it: the target as it was
// when the replacement was opened is the only thing ever replaced, and a
// replacement that is not installed leaves nothing behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "front/files.hpp"

namespace {

using std::string;

// Each test works in its own scratch directory: it opens a replacement for a path there, writes
// through the descriptor it gets back, then installs or discards it and reads the directory again
// by name. Neither install_replacement nor discard_replacement takes an argument, so both act on
// the replacement opened last and the order open, write, install or discard matters. The helpers
// go to the file system directly, so what they report does not rest on the functions under test.
int not_dot_or_dot_dot(const dirent *entry)
{
    // scandir keeps the entries for which this is nonzero.
    return string(entry->d_name) != "." && string(entry->d_name) != ".." ? 1 : 0;
}

// A scratch directory, removed with what it holds.
class scratch_directory {
  public:
    scratch_directory()
    {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array.
        char pattern[] = "/tmp/envfill-files-XXXXXX";
        path = mkdtemp(pattern);
    }
    // It holds files, links and FIFOs only.
    ~scratch_directory()
    {
        // rmdir removes only an empty directory, so the entries go first; unlink takes a link
        // itself, not the file it points to.
        for (const string &name : names())
            unlink(at(name).c_str());
        rmdir(path.c_str());
    }
    // A copy's destructor would delete the directory while the other object still used it.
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
        // With start position 0, rfind can match only at the beginning, so a name with the prefix
        // further in is not counted.
        for (const string &name : names())
            count += name.rfind(".envfill-", 0) == 0 ? 1 : 0;
        return count;
    }

    [[nodiscard]] std::vector<string> names() const
    {
        std::vector<string> found;
        dirent **entries = nullptr;
        // scandir allocates the array and each entry separately, so both are freed below. When it
        // fails, the list is empty.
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

// The mode is set by chmod after writing because the umask applies to what fopen creates but not
// to chmod; 0640 thus stays exactly 0640. A failed ASSERT_NE leaves only this helper, and the
// calling test goes on.
void write_file(const string &path, const string &text, mode_t mode = 0644)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    chmod(path.c_str(), mode);
}

// Follows links, so a link to another file yields that file's text. A file that cannot be opened
// yields "<missing>", which the tables use as an expected value.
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
    // A short write counts as failure, as does the -1 of an error.
    return write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

mode_t permission_bits(const string &path)
{
    // Zeroed first, so a path that stat cannot find gives mode 0, which matches no mode expected
    // here.
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

TEST(Replacement, MissingTargetIsCreatedWithTheUsualPermissions)
{
    scratch_directory directory;
    // The umask belongs to the whole process. Fixing it at 022 makes the expected mode 0666 less
    // 022, that is 0644, whatever the caller's setting.
    mode_t mask = umask(022);
    int descriptor = open_replacement(directory.at("new").c_str(), nullptr);
    ASSERT_NE(descriptor, -1);
    EXPECT_EQ(read_file(directory.at("new")), "<missing>") << "the target appears only once installed";
    ASSERT_TRUE(write_text(descriptor, "text\n"));
    ASSERT_TRUE(install_replacement());
    umask(mask);
    EXPECT_EQ(read_file(directory.at("new")), "text\n");
    EXPECT_EQ(permission_bits(directory.at("new")), 0644U);
    EXPECT_EQ(directory.temporary_files(), 0);
}

TEST(Replacement, ExistingTargetKeepsItsMode)
{
    scratch_directory directory;
    // 0640 is not what a new file gets under a umask of 022, so it tells a kept mode from a
    // default one.
    write_file(directory.at("conf"), "old\n", 0640);
    int descriptor = open_replacement(directory.at("conf").c_str(), nullptr);
    ASSERT_NE(descriptor, -1);
    ASSERT_TRUE(write_text(descriptor, "new\n"));
    EXPECT_EQ(read_file(directory.at("conf")), "old\n") << "the target is untouched until installed";
    ASSERT_TRUE(install_replacement());
    EXPECT_EQ(read_file(directory.at("conf")), "new\n");
    EXPECT_EQ(permission_bits(directory.at("conf")), 0640U);
}

TEST(Replacement, DiscardedReplacementLeavesNothingBehind)
{
    scratch_directory directory;
    write_file(directory.at("conf"), "old\n");
    int descriptor = open_replacement(directory.at("conf").c_str(), nullptr);
    ASSERT_NE(descriptor, -1);
    // Shows that the temporary file exists and bears the counted prefix; otherwise the count of 0
    // below would prove nothing.
    EXPECT_EQ(directory.temporary_files(), 1);
    ASSERT_TRUE(write_text(descriptor, "new\n"));
    discard_replacement();
    // A second discard, with nothing pending, must do no harm.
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
    // Runs after the new text is written and before the install.
    void (*meddle)(const scratch_directory &);
    const char *left_under_the_name;
};

// The rename puts a different file under the name in one step, and works as well when the name was
// free, so one function serves two rows.
void write_other_file(const scratch_directory &directory)
{
    write_file(directory.at("other"), "someone else's\n");
    rename(directory.at("other").c_str(), directory.at("conf").c_str());
}

void link_elsewhere(const scratch_directory &directory)
{
    // symlink fails on a name that exists, hence the unlink first. The link's relative text is
    // resolved from the directory holding the link.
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
        int descriptor = open_replacement(directory.at("conf").c_str(), nullptr);
        ASSERT_NE(descriptor, -1);
        ASSERT_TRUE(write_text(descriptor, "new\n"));
        row.meddle(directory);
        EXPECT_FALSE(install_replacement());
        // The refused install is followed by a discard, so the count of 0 below holds for the two
        // together.
        discard_replacement();
        EXPECT_EQ(read_file(directory.at("conf")), row.left_under_the_name);
        EXPECT_EQ(directory.temporary_files(), 0);
    }
}

TEST(Replacement, RefusesWhatIsNotTheExpectedRegularFile)
{
    scratch_directory directory;
    write_file(directory.at("conf"), "old\n");
    write_file(directory.at("other"), "other\n");
    // A FIFO has no writer here, so a plain blocking open for reading would hang instead of
    // returning -1.
    mkfifo(directory.at("fifo").c_str(), 0644);
    file_identity other{};
    ASSERT_TRUE(identify_path(directory.at("other").c_str(), other));
    EXPECT_EQ(open_replacement(directory.at("conf").c_str(), &other), -1) << "another file than the one expected";
    EXPECT_EQ(open_replacement(directory.at("missing").c_str(), &other), -1) << "expected, but missing";
    EXPECT_EQ(open_replacement(directory.at("fifo").c_str(), nullptr), -1) << "not a regular file";
    // at("") yields the directory path with a trailing slash, so no file name is left after it.
    EXPECT_EQ(open_replacement(directory.at("").c_str(), nullptr), -1) << "a directory's own name";
    EXPECT_EQ(directory.temporary_files(), 0);
}

} // namespace
