// The command-line front end: banner, arguments, the two streams, the
// chunk loop, messages and exit statuses.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "expand/environment.hpp"
#include "expand/expand.hpp"
#include "front/files.hpp"
#include "front/pump.hpp"

#ifndef ENVFILL_VERSION
#error "ENVFILL_VERSION must be defined by the build"
#endif

namespace {

constexpr int EXIT_FAILED = -1;
#ifdef _WIN32
// Files in text mode: CR LF reads as "\n" and "\n" writes as CR LF.
constexpr int TEXT_MODE = _O_TEXT;
#else
constexpr int TEXT_MODE = 0;
#endif
constexpr char BANNER[] = "envfill " ENVFILL_VERSION " - fills a template from the environment\n\n\n";
constexpr char STANDARD_OUTPUT_NAME[] = "standard output";
// Blocks of the size that a plain file copy uses.
constexpr std::size_t READ_BLOCK_SIZE = std::size_t{128} * 1024;
// Output expanded from a file goes out a whole write block at a time.
constexpr std::size_t WRITE_BLOCK_SIZE = std::size_t{256} * 1024;
constexpr std::size_t PATH_BUF_SIZE = 4096;

char read_block[READ_BLOCK_SIZE];
char write_block[WRITE_BLOCK_SIZE];
char temporary_path[PATH_BUF_SIZE];
char target_path[PATH_BUF_SIZE];
// The variables placeholders are looked up in, loaded once at start.
environment process_environment;
// Set while a replacement file exists that a failure must remove.
volatile std::sig_atomic_t replacement_pending = 0;

struct output_file {
    int descriptor;
    const char *name;
};

// Writes all of `text`, retrying short writes; false if the write failed.
bool write_all(int descriptor, const char *text, std::size_t length)
{
    while (length > 0) {
        ssize_t written = write(descriptor, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Writes one message line: `before`, the path, `after`.
void report(const char *before, const char *path, const char *after)
{
    write_all(2, before, std::strlen(before));
    write_all(2, path, std::strlen(path));
    write_all(2, after, std::strlen(after));
}

[[noreturn]] void fail(const char *before, const char *path, const char *after)
{
    report(before, path, after);
    if (replacement_pending != 0)
        unlink(temporary_path);
    std::exit(EXIT_FAILED);
}

// An interrupted patch in place leaves the original untouched, and no
// temporary file behind.
extern "C" void remove_replacement_and_die(int signal_number)
{
    if (replacement_pending != 0)
        unlink(temporary_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void remove_replacement_on_signals()
{
    static const int fatal_signals[] = {
#ifdef SIGHUP
        SIGHUP,
#endif
        SIGINT, SIGTERM};
    for (int signal_number : fatal_signals)
        std::signal(signal_number, remove_replacement_and_die);
}

[[noreturn]] void fail_usage(const char *program)
{
    fail("usage: ", program, " <File to Patch> [<Patched File>]\n");
}

long read_descriptor(void *context, char *buffer, std::size_t size)
{
    int descriptor = *static_cast<int *>(context);
    for (;;) {
        ssize_t got = read(descriptor, buffer, size);
        if (got >= 0 || errno != EINTR)
            return static_cast<long>(got);
    }
}

bool write_sink(output_sink &sink)
{
    auto output = static_cast<const output_file *>(sink.context);
    if (!write_all(output->descriptor, sink.buffer, sink.length))
        return false;
    sink.length = 0;
    return true;
}

int open_output(const char *path)
{
    int descriptor;
    do
        descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | TEXT_MODE, 0666);
    while (descriptor == -1 && errno == EINTR);
    if (descriptor == -1)
        fail("Couldn't open ", path, " (write mode)\n");
    return descriptor;
}

// Opens a beside-file that replaces the template once the run succeeds.
int open_replacement(const char *path)
{
    remove_replacement_on_signals();
    int descriptor = create_replacement(path, temporary_path, target_path, sizeof temporary_path);
    if (descriptor == -1)
        fail("Couldn't open ", path, " (write mode)\n");
    replacement_pending = 1;
    return descriptor;
}

int open_template(const char *path)
{
    int descriptor;
    do
        descriptor = open(path, O_RDONLY | TEXT_MODE);
    while (descriptor == -1 && errno == EINTR);
    struct stat status;
    if (descriptor == -1 || fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode))
        fail("Couldn't open ", path, " (read mode)\n");
    return descriptor;
}

void expand_template(int template_descriptor, const char *template_path, const output_file &output,
                     environment &variables)
{
    output_sink sink{write_block, sizeof write_block, 0, write_sink, const_cast<output_file *>(&output), false};
    template_reader reader{read_descriptor, &template_descriptor};
    scan_state state;
    // Only a pipe, a terminal or a socket can keep a read waiting; from a
    // file the output need not be handed on before every read.
    struct stat status;
    bool input_may_wait = fstat(template_descriptor, &status) != 0 || !S_ISREG(status.st_mode);
    switch (pump_template(state, variables, reader, sink, read_block, sizeof read_block, input_may_wait)) {
    case pump_end::Finished:
        return;
    case pump_end::ReadFailed:
        fail("Couldn't read ", template_path, "\n");
    case pump_end::WriteFailed:
        fail("Couldn't write ", output.name, "\n");
    }
}

} // namespace

int main(int argc, char **argv)
{
    bool standard_output_closed = reserve_standard_descriptors();
    write_all(2, BANNER, sizeof BANNER - 1);

    const char *program = executable_path();
    if (program == nullptr)
        program = argc > 0 && argv[0] != nullptr ? argv[0] : "envfill";
    if (argc != 2 && argc != 3)
        fail_usage(program);

    const char *template_path = argv[1];
    const char *output_path = argc == 3 ? argv[2] : nullptr;
    output_file output{1, STANDARD_OUTPUT_NAME};
    bool in_place = output_path != nullptr && same_file(template_path, output_path);
    int template_descriptor;
    if (in_place) {
        // Truncating the output would destroy the template before it is
        // read, so the expansion goes to a new file that replaces it at the end.
        template_descriptor = open_template(template_path);
        output = {open_replacement(output_path), output_path};
    } else {
        if (output_path != nullptr)
            output = {open_output(output_path), output_path};
        template_descriptor = open_template(template_path);
    }
    if (standard_output_closed && output.descriptor == 1)
        fail("Couldn't write ", output.name, "\n");

    load_process_environment(process_environment);
    expand_template(template_descriptor, template_path, output, process_environment);
    close(template_descriptor);

    if (!in_place && close(output.descriptor) != 0)
        fail("Couldn't write ", output.name, "\n");
    if (output_path != nullptr) {
        if (standard_output_closed || !write_all(1, "\n", 1))
            fail("Couldn't write ", STANDARD_OUTPUT_NAME, "\n");
    }
    // Installing the patched template is the last step, so that a run that
    // reports a failure has left the template as it was.
    if (in_place) {
        if (!install_replacement(output.descriptor, temporary_path, target_path))
            fail("Couldn't write ", output.name, "\n");
        replacement_pending = 0;
    }
    return 0;
}
