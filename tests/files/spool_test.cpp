// Spools: where they are made, that nobody else can reach them, and that
// whatever they hold arrives whole at every kind of destination.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "files/spool.hpp"

namespace {

using std::string;

// A scratch directory under `base`, removed with the files and the empty
// directories it holds.
class scratch_directory {
  public:
    // If the directory cannot be made, path stays empty, and the destructor takes that as nothing
    // to remove.
    explicit scratch_directory(const string &base = "/tmp")
    {
        string pattern = base + "/envfill-spool-XXXXXX";
        // mkdtemp replaces the six X characters in place and needs a terminated, writable buffer,
        // hence the copy into a vector with its own closing null.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) != nullptr)
            path = name.data();
    }
    // Goes one level deep: a subdirectory that still holds something is not removed, and then
    // rmdir fails too. Errors are ignored, as a destructor has nobody to report them to.
    ~scratch_directory()
    {
        if (path.empty())
            return;
        // Removing entries needs write and search permission on the directory itself, and a test
        // may have changed its mode. A subdirectory's own mode, such as 0555, does not stop its
        // removal while it is empty.
        chmod(path.c_str(), 0700);
        // remove() takes a file or an empty directory alike.
        for (const string &name : names())
            std::remove(at(name).c_str());
        rmdir(path.c_str());
    }
    // A copy would remove the same directory a second time, perhaps while the first object still
    // uses it.
    scratch_directory(const scratch_directory &) = delete;
    scratch_directory &operator=(const scratch_directory &) = delete;

    [[nodiscard]] string at(const string &name) const
    {
        return path + "/" + name;
    }

    // Gives the entries in sorted order without "." and "..", so an empty result means an empty
    // directory. That is how the tests show that a spool has no name.
    [[nodiscard]] std::vector<string> names() const
    {
        std::vector<string> found;
        dirent **entries = nullptr;
        // scandir allocates the array and each entry, so both are freed. On failure it returns -1,
        // the loop does not run and the result is empty.
        int count = scandir(path.c_str(), &entries, nullptr, alphasort);
        for (int i = 0; i < count; ++i) {
            if (string(entries[i]->d_name) != "." && string(entries[i]->d_name) != "..")
                found.emplace_back(entries[i]->d_name);
            std::free(entries[i]);
        }
        std::free(entries);
        return found;
    }

    string path;
};

// Closes a descriptor when it goes.
struct descriptor_guard {
    int descriptor;
    // Takes the result of an open as it is, -1 included, so a caller can put it under guard first
    // and check it afterwards.
    explicit descriptor_guard(int opened) : descriptor(opened) {}
    ~descriptor_guard()
    {
        if (descriptor >= 0)
            close(descriptor);
    }
    descriptor_guard(const descriptor_guard &) = delete;
    descriptor_guard &operator=(const descriptor_guard &) = delete;
};

// One write must take the whole text; a short write counts as failure and is not continued. This
// suits the files and spools it is used on, not a pipe that may fill up.
bool write_text(int descriptor, const string &text)
{
    return write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Reads from the descriptor's current position, so a file just written has to be rewound first. On
// a pipe or socket it returns once the writing end is closed.
string read_all(int descriptor)
{
    string text;
    char piece[65536];
    ssize_t got;
    // Ends at 0 for the end of the file and at -1 for an error alike, so a failed read shows up as
    // text that is too short.
    while ((got = read(descriptor, piece, sizeof piece)) > 0)
        text.append(piece, static_cast<std::size_t>(got));
    return text;
}

// Any failure to open gives "<missing>", not just an absent file. The row "removed" in the
// meddling cases compares against this very text.
string read_path(const string &path)
{
    descriptor_guard file(open(path.c_str(), O_RDONLY));
    return file.descriptor == -1 ? "<missing>" : read_all(file.descriptor);
}

// The assertions leave this helper and not the test that called it, so the caller goes on after a
// failure here.
void write_path(const string &path, const string &text, mode_t mode = 0644)
{
    descriptor_guard file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
    ASSERT_NE(file.descriptor, -1);
    ASSERT_TRUE(write_text(file.descriptor, text));
    // The mode given to open is cut by the umask and ignored for a file that already exists.
    // Setting it again makes it exact, which the later check for 0640 relies on.
    fchmod(file.descriptor, mode);
}

// Where the descriptor's file lies, as the kernel names it: for an unnamed
// file "<directory>/#<inode> (deleted)", for a memory file "/memfd:...".
string kernel_name(int descriptor)
{
    char name[4096];
    string link = "/proc/self/fd/" + std::to_string(descriptor);
    // readlink adds no closing null, so the string is built from the returned length.
    ssize_t length = readlink(link.c_str(), name, sizeof name - 1);
    return length <= 0 ? "" : string(name, static_cast<std::size_t>(length));
}

// Numbered lines make a lost, repeated or misplaced piece visible, which a run of equal bytes
// would hide. The last line is cut to fit: the first line has 27 bytes, so a length of 30 gives
// that line and "lin".
string text_of_length(std::size_t length)
{
    string text;
    for (std::size_t i = 0; text.size() < length; ++i)
        text += "line " + std::to_string(i) + " of the spooled text\n";
    text.resize(length);
    return text;
}

// A spool in /tmp, or -1.
int spool_in_tmp()
{
    int descriptor = -1;
    return failed(open_spool_in("/tmp", descriptor)) ? -1 : descriptor;
}

// Like spool_in_tmp, turns a failure into -1, which the tests check before they write.
int memory_spool()
{
    int descriptor = -1;
    return failed(open_memory_spool(descriptor)) ? -1 : descriptor;
}

// ---- Opening a spool ----

TEST(spool_open, in_a_directory_it_has_no_name_and_only_its_owner_may_use_it)
{
    scratch_directory directory;
    int opened = -1;
    file_failure failure = open_spool_in(directory.path.c_str(), opened);
    descriptor_guard spooled(opened);
    ASSERT_FALSE(failed(failure)) << failure_reason(failure);
    ASSERT_TRUE(write_text(spooled.descriptor, "held\n"));
    // The part after << is evaluated just when the check fails, so names()[0] is reached only if
    // there is a name.
    EXPECT_TRUE(directory.names().empty()) << "the spool has a name: " << directory.names()[0];
    struct stat status {};
    ASSERT_EQ(fstat(spooled.descriptor, &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // No links means that no directory entry leads to the file, so it goes away with its last open
    // descriptor.
    EXPECT_EQ(status.st_nlink, 0U);
    EXPECT_EQ(status.st_mode & 077, 0U) << "others may use the spool";
    EXPECT_EQ(status.st_uid, geteuid());
    char back[16] = {};
    // pread reads at offset 0 whatever the current position, which is 5 after the write. It also
    // shows that the descriptor can be read as well as written.
    EXPECT_EQ(pread(spooled.descriptor, back, sizeof back, 0), 5);
    EXPECT_STREQ(back, "held\n");
}

// Places where no spool can be made, and the reason given.
TEST(spool_open, a_directory_that_cannot_hold_one_says_why)
{
    scratch_directory directory;
    write_path(directory.at("file"), "not a directory\n");
    mkdir(directory.at("locked").c_str(), 0555);
    struct row {
        const char *name;
        string path;
        int error;
    };
    const row rows[] = {
        {"missing", directory.at("missing"), ENOENT},
        {"a file", directory.at("file"), ENOTDIR},
        {"not writable", directory.at("locked"), EACCES},
    };
    // Root may write anywhere; the user that nobody is may not.
    bool as_nobody = geteuid() == 0;
    // mkdtemp makes the directory with mode 0700. User 65534 could not even search it, and each
    // row would then end in EACCES instead of its own error.
    chmod(directory.path.c_str(), 0755);
    for (const row &place : rows) {
        SCOPED_TRACE(place.name);
        // Only the effective user changes, so the process can return to 0 afterwards. The switch
        // encloses the one call under test, and the files are prepared and cleaned up as root.
        if (as_nobody) {
            ASSERT_EQ(seteuid(65534), 0);
        }
        int descriptor = -1;
        file_failure failure = open_spool_in(place.path.c_str(), descriptor);
        if (as_nobody) {
            ASSERT_EQ(seteuid(0), 0);
        }
        EXPECT_EQ(failure.system_error, place.error) << failure_reason(failure);
        EXPECT_EQ(failure.own_reason, nullptr);
        // Reached with a descriptor only if a spool was made against expectation; closing it keeps
        // the later rows unaffected.
        if (!failed(failure))
            close(descriptor);
    }
}

// TMPDIR when it is set and usable, /tmp otherwise.
TEST(spool_open, takes_the_temporary_directory_setting_when_it_serves)
{
    scratch_directory chosen;
    scratch_directory other;
    write_path(other.at("file"), "not a directory\n");
    struct row {
        const char *name;
        const char *setting;
        string expected_directory;
    };
    // The rows keep pointers into these strings, so the strings need names. The c_str() of a
    // temporary from at() would dangle before the loop runs.
    const string missing = other.at("missing");
    const string file = other.at("file");
    const row rows[] = {
        {"set", chosen.path.c_str(), chosen.path},
        {"unset", nullptr, "/tmp"},
        {"empty", "", "/tmp"},
        {"missing", missing.c_str(), "/tmp"},
        {"not a directory", file.c_str(), "/tmp"},
    };
    for (const row &setting : rows) {
        SCOPED_TRACE(setting.name);
        // Memory is no more than a fallback: with a directory that serves, here the chosen one or
        // /tmp, allowing it must make no difference.
        for (bool memory_allowed : {false, true}) {
            // Starts with the place that is not expected, so the check below passes only if
            // open_spool sets it.
            spool opened{-1, spool_place::Memory};
            ASSERT_FALSE(failed(open_spool(setting.setting, memory_allowed, opened)));
            descriptor_guard spooled(opened.descriptor);
            EXPECT_EQ(opened.place, spool_place::TemporaryDirectory);
            // rfind with position 0 looks for the text at the start alone, so this is a test for a
            // prefix. The "/#" after the directory is how an unnamed file appears, so the check
            // covers both where the spool lies and that it has no name.
            EXPECT_EQ(kernel_name(opened.descriptor).rfind(setting.expected_directory + "/#", 0), 0U)
                << kernel_name(opened.descriptor);
        }
    }
    EXPECT_TRUE(chosen.names().empty());
}

TEST(spool_open, in_memory_it_holds_what_is_written)
{
    int opened = -1;
    ASSERT_FALSE(failed(open_memory_spool(opened)));
    descriptor_guard spooled(opened);
    EXPECT_EQ(kernel_name(spooled.descriptor).rfind("/memfd:", 0), 0U) << kernel_name(spooled.descriptor);
    string text = text_of_length(100000);
    ASSERT_TRUE(write_text(spooled.descriptor, text));
    // The write left the position at the end, and read_all starts from the current one.
    ASSERT_EQ(lseek(spooled.descriptor, 0, SEEK_SET), 0);
    EXPECT_EQ(read_all(spooled.descriptor), text);
}

// ---- Copying a spool out ----

// A destination and what it ends up holding: `open` gives the descriptor
// to copy to, `collect` what arrived (after the descriptor is closed).
struct destination {
    // Tests delete destinations through this base, so the destructor has to be virtual for the
    // scratch directory or the reader thread to be cleaned up.
    virtual ~destination() = default;
    virtual int open_for_copy() = 0;
    virtual string collect() = 0;
    // What was there before the copy, which the copy must keep.
    virtual string before()
    {
        return "";
    }
};

// A regular file, opened as `flags` say after `before` was written.
struct file_destination : destination {
    // The base decides the file system the output lies on, which is how one row puts it on
    // /dev/shm, away from the spools in /tmp.
    scratch_directory directory;
    string existing;
    int flags;
    file_destination(const string &base, string text_before, int open_flags)
        : directory(base), existing(std::move(text_before)), flags(open_flags)
    {
    }
    int open_for_copy() override
    {
        // The earlier text is written through a descriptor of its own, and the file is then opened
        // afresh with the flags under test, which write_path does not know.
        write_path(directory.at("out"), existing);
        int descriptor = open(directory.at("out").c_str(), flags);
        // A descriptor left at the end of what it wrote, as a shell's
        // redirection leaves it after an earlier command.
        if ((flags & O_APPEND) == 0)
            lseek(descriptor, 0, SEEK_END);
        // An appending descriptor is left at position 0, because O_APPEND sends each write to the
        // end of the file anyway.
        return descriptor;
    }
    string collect() override
    {
        return read_path(directory.at("out"));
    }
    string before() override
    {
        return existing;
    }
};

// A pipe or a socket whose other end a thread reads; `pause` makes the
// reader slow, so that a non-blocking writer finds it full.
struct stream_destination : destination {
    bool socket;
    bool non_blocking;
    bool pause;
    int ends[2] = {-1, -1};
    string received;
    std::thread reader;
    stream_destination(bool use_socket, bool make_non_blocking, bool read_slowly)
        : socket(use_socket), non_blocking(make_non_blocking), pause(read_slowly)
    {
    }
    // The thread is joined before its end is closed, as it may still be reading from it.
    // Destroying a thread that is still joinable would end the program. The writing end belongs to
    // the test, which closes it after the copy.
    ~stream_destination() override
    {
        if (reader.joinable())
            reader.join();
        if (ends[0] != -1)
            close(ends[0]);
    }
    // The reader thread holds a pointer to this object, and the ends must be closed once, so it
    // cannot be copied.
    stream_destination(const stream_destination &) = delete;
    stream_destination &operator=(const stream_destination &) = delete;
    int open_for_copy() override
    {
        int made = socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends);
        if (made != 0)
            return -1;
        // The copy writes to ends[1], the reader reads ends[0].
        if (socket)
            std::swap(ends[0], ends[1]);
        // Adds the flag to those already set, and on the writing end alone: the reader still
        // blocks, so read_all does not take an empty pipe for the end of the text.
        if (non_blocking)
            fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
        // Reading has to run beside the copy. A text larger than the pipe's buffer would otherwise
        // block the writer for good, with nobody to empty it.
        reader = std::thread([this] {
            if (pause)
                usleep(50000);
            received = read_all(ends[0]);
        });
        return ends[1];
    }
    // Call this after the writing end is closed, or the join waits forever for a reader that sees
    // no end. The join also makes `received` ready to use without a lock.
    string collect() override
    {
        reader.join();
        return received;
    }
};

// Makes a new destination at each call, which the caller owns, so no text of an earlier copy is
// left in it.
struct copy_case {
    const char *name;
    destination *(*make)();
};

// The casts give each lambda the return type destination *, without which it would not convert to
// the function pointer in the struct. Names become part of the test names, so they keep to
// letters, digits and underscores.
const copy_case copy_cases[] = {
    {"empty_file", [] { return static_cast<destination *>(new file_destination("/tmp", "", O_WRONLY)); }},
    {"after_earlier_text",
     [] { return static_cast<destination *>(new file_destination("/tmp", "earlier\n", O_WRONLY)); }},
    {"appending_file",
     [] { return static_cast<destination *>(new file_destination("/tmp", "earlier\n", O_WRONLY | O_APPEND)); }},
    // The spools are made in /tmp; /dev/shm is another file system.
    {"file_on_another_file_system",
     [] { return static_cast<destination *>(new file_destination("/dev/shm", "", O_WRONLY)); }},
    {"pipe", [] { return static_cast<destination *>(new stream_destination(false, false, false)); }},
    {"non_blocking_pipe_read_slowly",
     [] { return static_cast<destination *>(new stream_destination(false, true, true)); }},
    {"socket", [] { return static_cast<destination *>(new stream_destination(true, false, false)); }},
    {"non_blocking_socket_read_slowly",
     [] { return static_cast<destination *>(new stream_destination(true, true, true)); }},
};

// GoogleTest finds this by the argument's type and prints the name instead of the raw bytes of the
// row.
void PrintTo(const copy_case &row, std::ostream *stream)
{
    *stream << row.name;
}

class spool_copy_test : public ::testing::TestWithParam<copy_case> {};

// Spools in a directory and in memory, empty, small and larger than a
// pipe's buffer and many copy buffers, arrive byte for byte.
TEST_P(spool_copy_test, everything_spooled_arrives_after_what_was_there)
{
    if (access("/dev/shm", W_OK) != 0 && string(GetParam().name) == "file_on_another_file_system")
        GTEST_SKIP() << "no /dev/shm here";
    for (bool in_memory : {false, true}) {
        // With the buffer of 1000 bytes below, 5000 is exactly five full pieces, while 3 << 20 is
        // 3145728, or 3145 pieces and a rest of 728. Zero must copy nothing and still succeed.
        for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{3} << 20}) {
            SCOPED_TRACE((in_memory ? "memory spool of " : "spool in /tmp of ") + std::to_string(length));
            std::unique_ptr<destination> target(GetParam().make());
            descriptor_guard spooled(in_memory ? memory_spool() : spool_in_tmp());
            ASSERT_NE(spooled.descriptor, -1);
            string text = text_of_length(length);
            // This leaves the spool's position at its end and nothing rewinds it, so copy_spool
            // has to begin at the start by itself.
            ASSERT_TRUE(write_text(spooled.descriptor, text));
            int descriptor = target->open_for_copy();
            ASSERT_NE(descriptor, -1);
            char buffer[1000];
            file_failure failure = copy_spool(spooled.descriptor, descriptor, buffer, sizeof buffer);
            // Closing comes before collect: a stream's reader finishes only once the writing end
            // is gone.
            close(descriptor);
            string arrived = target->collect();
            // Checked after collect, so the reader thread has already been joined if this leaves
            // the test.
            ASSERT_FALSE(failed(failure)) << failure_reason(failure);
            EXPECT_EQ(arrived.size(), target->before().size() + text.size());
            // A comparison inside EXPECT_TRUE prints just false on failure, where EXPECT_EQ would
            // print megabytes of text.
            EXPECT_TRUE(arrived == target->before() + text);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(destinations, spool_copy_test, ::testing::ValuesIn(copy_cases),
                         [](const auto &info) { return string(info.param.name); });

// A destination that refuses the bytes: the copy fails with the reason.
TEST(spool_copy_failure, the_reason_of_a_refused_write_is_kept)
{
    descriptor_guard spooled(spool_in_tmp());
    ASSERT_NE(spooled.descriptor, -1);
    ASSERT_TRUE(write_text(spooled.descriptor, text_of_length(200000)));
    scratch_directory directory;
    write_path(directory.at("read-only"), "");
    int reader_gone[2];
    ASSERT_EQ(pipe(reader_gone), 0);
    // With its reading end closed the pipe has no reader, so a write gives EPIPE instead of
    // filling the buffer.
    close(reader_gone[0]);
    struct row {
        const char *name;
        int descriptor;
        int error;
    };
    // The rows hold open descriptors, and the loop closes each after its copy. /dev/full answers
    // each write of data with ENOSPC, and a descriptor opened for reading refuses it with EBADF.
    const row rows[] = {
        {"full device", open("/dev/full", O_WRONLY), ENOSPC},
        {"opened for reading only", open(directory.at("read-only").c_str(), O_RDONLY), EBADF},
        {"pipe without a reader", reader_gone[1], EPIPE},
    };
    // As a run has it while it writes: a closed pipe is a failed write.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    // All rows copy the same spool, so a copy that failed must not keep the next one from starting
    // at the beginning.
    for (const row &refusing : rows) {
        SCOPED_TRACE(refusing.name);
        ASSERT_NE(refusing.descriptor, -1);
        char buffer[4096];
        file_failure failure = copy_spool(spooled.descriptor, refusing.descriptor, buffer, sizeof buffer);
        EXPECT_EQ(failure.system_error, refusing.error) << failure_reason(failure);
        EXPECT_EQ(failure.own_reason, nullptr);
        close(refusing.descriptor);
    }
    // Signal handling belongs to the whole process, so the former setting is put back for the
    // tests that follow.
    std::signal(SIGPIPE, previous);
}

// ---- Copying a spool into an existing file ----

bool identify(const string &path, file_identity &identity)
{
    struct stat status {};
    // stat follows links, so the identity is that of the file at the end of a link and not of the
    // link.
    if (stat(path.c_str(), &status) != 0)
        return false;
    identity = {status.st_dev, status.st_ino, S_ISREG(status.st_mode) ? file_kind::Regular : file_kind::Other};
    return true;
}

struct into_case {
    const char *name;
    string old_text;
    string new_text;
};

// In the first row 300000 bytes give way to 6, so 299994 old bytes would remain if the file were
// not cut. In the second, 300000 bytes pass through a buffer of 4096 as 73 full pieces and a rest
// of 992. The last row must cut the file although there is nothing to write.
const into_case into_cases[] = {
    {"shorter_text_cuts_the_old_tail", text_of_length(300000), "short\n"},
    {"longer_text_grows_the_file", "short\n", text_of_length(300000)},
    {"into_an_empty_file", "", "text\n"},
    {"empty_text_empties_the_file", "old\n", ""},
};

void PrintTo(const into_case &row, std::ostream *stream)
{
    *stream << row.name;
}

class spool_into_test : public ::testing::TestWithParam<into_case> {};

// The file ends up holding exactly the new text and stays the same file:
// its other links see the text too, and its mode is untouched.
TEST_P(spool_into_test, the_file_holds_exactly_the_spool_and_stays_itself)
{
    const into_case &row = GetParam();
    scratch_directory directory;
    write_path(directory.at("conf"), row.old_text, 0640);
    // The second link shows that the file was written in place. Renaming a new file over "conf"
    // would leave the old text under "second-link".
    ASSERT_EQ(link(directory.at("conf").c_str(), directory.at("second-link").c_str()), 0);
    file_identity decided{};
    ASSERT_TRUE(identify(directory.at("conf"), decided));
    descriptor_guard spooled(spool_in_tmp());
    ASSERT_NE(spooled.descriptor, -1);
    ASSERT_TRUE(write_text(spooled.descriptor, row.new_text));
    // An O_PATH descriptor marks the directory without opening it for reading. The copy gets it
    // together with the bare name "conf", so the name is looked up in this directory and not along
    // a path.
    descriptor_guard holder(open(directory.path.c_str(), O_PATH | O_DIRECTORY));
    char buffer[4096];
    file_failure failure =
        copy_spool_into(spooled.descriptor, holder.descriptor, "conf", decided, buffer, sizeof buffer);
    ASSERT_FALSE(failed(failure)) << failure_reason(failure);
    EXPECT_TRUE(read_path(directory.at("conf")) == row.new_text);
    EXPECT_TRUE(read_path(directory.at("second-link")) == row.new_text);
    file_identity after{};
    ASSERT_TRUE(identify(directory.at("conf"), after));
    EXPECT_TRUE(same_file(after, decided));
    struct stat status {};
    ASSERT_EQ(stat(directory.at("conf").c_str(), &status), 0);
    // The mask takes in the set-user, set-group and sticky bits besides the permissions, so a
    // change to those would show as well.
    EXPECT_EQ(status.st_mode & 07777, 0640U);
}

INSTANTIATE_TEST_SUITE_P(lengths, spool_into_test, ::testing::ValuesIn(into_cases),
                         [](const auto &info) { return string(info.param.name); });

// What happens to the name between the decision and the copy: each change
// keeps the copy from happening, and what stands there is left alone.
struct meddling_case {
    const char *name;
    // Runs after the identity was taken and before the copy, and changes what "conf" leads to.
    void (*meddle)(const scratch_directory &);
    // The tool's own reason, or else the system's.
    const char *reason;
    int error;
    // Null means that the name is not to be read afterwards: opening the FIFO for reading would
    // wait for a writer.
    const char *left_under_the_name;
};

const meddling_case meddling_cases[] = {
    {"another file renamed over it",
     [](const scratch_directory &directory) {
         write_path(directory.at("other"), "someone else's\n");
         rename(directory.at("other").c_str(), directory.at("conf").c_str());
     },
     ANOTHER_FILE_IN_ITS_PLACE, 0, "someone else's\n"},
    {"swapped for a link to another file",
     [](const scratch_directory &directory) {
         // The link's target is relative, so it is looked up in the directory that holds the link,
         // which is this scratch directory.
         write_path(directory.at("elsewhere"), "someone else's\n");
         unlink(directory.at("conf").c_str());
         symlink("elsewhere", directory.at("conf").c_str());
     },
     ANOTHER_FILE_IN_ITS_PLACE, 0, "someone else's\n"},
    {"swapped for a link to itself",
     [](const scratch_directory &directory) {
         // Following this link would lead to the very file that was decided on, with the same
         // identity. The row still expects a refusal, so comparing identities through the link is
         // not enough: a link in the file's place is refused as such.
         rename(directory.at("conf").c_str(), directory.at("moved").c_str());
         symlink("moved", directory.at("conf").c_str());
     },
     ANOTHER_FILE_IN_ITS_PLACE, 0, "old\n"},
    // Opening a FIFO for writing would wait for a reader.
    {"swapped for a FIFO",
     [](const scratch_directory &directory) {
         unlink(directory.at("conf").c_str());
         mkfifo(directory.at("conf").c_str(), 0644);
     },
     ANOTHER_FILE_IN_ITS_PLACE, 0, nullptr},
    {"removed", [](const scratch_directory &directory) { unlink(directory.at("conf").c_str()); }, nullptr, ENOENT,
     "<missing>"},
};

// Both halves of a failure are checked: a refusal by the tool has its own reason and a system
// error of 0, while the removed name has no own reason and ENOENT.
TEST(spool_into_meddled, a_name_changed_meanwhile_is_not_written)
{
    for (const meddling_case &row : meddling_cases) {
        SCOPED_TRACE(row.name);
        scratch_directory directory;
        write_path(directory.at("conf"), "old\n");
        file_identity decided{};
        ASSERT_TRUE(identify(directory.at("conf"), decided));
        descriptor_guard spooled(spool_in_tmp());
        ASSERT_NE(spooled.descriptor, -1);
        ASSERT_TRUE(write_text(spooled.descriptor, "new\n"));
        row.meddle(directory);
        descriptor_guard holder(open(directory.path.c_str(), O_PATH | O_DIRECTORY));
        char buffer[4096];
        file_failure failure =
            copy_spool_into(spooled.descriptor, holder.descriptor, "conf", decided, buffer, sizeof buffer);
        // Compares the pointers and not the characters, so the failure must carry the same
        // constant as the row, or null where the system gave the reason.
        EXPECT_EQ(failure.own_reason, row.reason);
        EXPECT_EQ(failure.system_error, row.error) << failure_reason(failure);
        if (row.left_under_the_name != nullptr) {
            EXPECT_EQ(read_path(directory.at("conf")), row.left_under_the_name);
        }
        for (const string &name : directory.names()) {
            // "conf" was dealt with above and may be a FIFO here, on which read_path would hang.
            // The other names, such as "moved" or "elsewhere", are read to show that the new text
            // did not reach a file by way of a link.
            if (name != "conf") {
                EXPECT_NE(read_path(directory.at(name)), "new\n") << name << " was written";
            }
        }
    }
}

} // namespace
