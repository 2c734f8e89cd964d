// The command-line front end: banner, arguments, the two streams, the
// chunk loop, messages and exit statuses.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <poll.h>
#endif

#include "expand/checks.hpp"
#include "expand/environment.hpp"
#include "expand/expand.hpp"
#include "expand/missing_record.hpp"
#include "front/files.hpp"
#include "front/missing_report.hpp"
#include "front/pipe_size.hpp"
#include "front/pump.hpp"
#include "front/settings.hpp"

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

char read_block[READ_BLOCK_SIZE];
char write_block[WRITE_BLOCK_SIZE];
// The variables placeholders are looked up in, loaded once at start.
environment process_environment;
// What the run's placeholders are resolved with; zero until main sets it,
// so that it takes no room in the binary's initialised data.
expansion_context expansion;
// The placeholders of a strict run that got a marker.
missing_record missing_placeholders;

struct output_file {
    int descriptor;
    const char *name;
};

#ifdef _WIN32
bool wait_until_ready(int /*descriptor*/, bool /*for_writing*/)
{
    return false;
}
#else
// A descriptor that someone else has made non-blocking says "try again"
// instead of waiting; the run waits as it would have.
bool wait_until_ready(int descriptor, bool for_writing)
{
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        return false;
    pollfd ready{descriptor, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    while (poll(&ready, 1, -1) == -1)
        if (errno != EINTR)
            return false;
    return true;
}
#endif

// Writes all of `text`, retrying short writes; false if the write failed.
bool write_all(int descriptor, const char *text, std::size_t length)
{
    while (length > 0) {
        ssize_t written = write(descriptor, text, length);
        if (written < 0 && (errno == EINTR || wait_until_ready(descriptor, true)))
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

// The replacement goes first: a message can block or end the process
// (standard error may be a full disk or a pipe without a reader).
[[noreturn]] void fail(const char *before, const char *path, const char *after)
{
    discard_replacement();
    report(before, path, after);
    std::exit(EXIT_FAILED);
}

[[noreturn]] void fail_usage(const char *program)
{
    fail("usage: ", program, " <File to Patch> [<Patched File>]\n");
}

// One line for each setting that cannot be used.
[[noreturn]] void fail_settings(const run_settings &settings)
{
    char line[REPORT_LINE_SIZE];
    for (std::size_t i = 0; i < settings.problem_count; ++i)
        write_all(2, line, setting_fault_line(settings, settings.problems[i], line));
    std::exit(EXIT_FAILED);
}

// The settings' lookup: std::getenv itself is not a function whose address
// a program may take.
const char *environment_value(const char *name)
{
    return std::getenv(name);
}

// One line for each distinct name, in the order the names first appeared.
[[noreturn]] void fail_missing(const missing_record &record)
{
    discard_replacement();
    char line[REPORT_LINE_SIZE];
    for (std::size_t i = 0; i < record.listed_count; ++i)
        write_all(2, line, missing_line(record.listed[i], line));
    if (record.more_count > 0 || record.more_is_lower_bound)
        write_all(2, line, more_line(record.more_count, record.more_is_lower_bound, line));
    std::exit(EXIT_FAILED);
}

long read_descriptor(void *context, char *buffer, std::size_t size)
{
    int descriptor = *static_cast<int *>(context);
    for (;;) {
        ssize_t got = read(descriptor, buffer, size);
        if (got >= 0 || (errno != EINTR && !wait_until_ready(descriptor, false)))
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
        descriptor = open_protected(path, O_WRONLY | O_CREAT | O_TRUNC | TEXT_MODE, 0666);
    while (descriptor == -1 && errno == EINTR);
    if (descriptor == -1)
        fail("Couldn't open ", path, " (write mode)\n");
    return descriptor;
}

int open_template(const char *path, int extra_flags = 0)
{
    int descriptor;
    do
        descriptor = open_protected(path, O_RDONLY | TEXT_MODE | extra_flags);
    while (descriptor == -1 && errno == EINTR);
    struct stat status;
    if (descriptor == -1 || fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode))
        fail("Couldn't open ", path, " (read mode)\n");
    return descriptor;
}

// How the template and a named output relate.
enum class output_relation { Separate, SameRegularFile, SameDevice };

output_relation relation_of(const char *template_path, const char *output_path)
{
    file_identity template_identity;
    file_identity output_identity;
    if (!identify_path(template_path, template_identity) || !identify_path(output_path, output_identity) ||
        !same_identity(template_identity, output_identity))
        return output_relation::Separate;
    switch (template_identity.kind) {
    case file_kind::Regular:
        return output_relation::SameRegularFile;
    case file_kind::CharacterDevice:
        // A device such as /dev/null or a terminal reads and writes as two
        // streams; streaming it is what it is for.
        return output_relation::SameDevice;
    case file_kind::Other:
        break;
    }
    // Opening a FIFO to write it waits for a reader, and one to read it for
    // a writer: a run on both ends of one FIFO would never end. Nothing
    // else that is not a plain file can be replaced either.
    fail("Couldn't open ", output_path, " (write mode)\n");
}

// Truncating the output would destroy the template before it is read, so
// the expansion goes to a new file that replaces it at the end, provided
// that the file replaced is the one that was read.
int open_patched_template(const char *template_path, const char *output_path, int &template_descriptor)
{
#ifdef _WIN32
    template_descriptor = open_template(template_path);
#else
    // The name was a plain file a moment ago; should it be a FIFO now, the
    // open must not wait for a writer.
    template_descriptor = open_template(template_path, O_NONBLOCK);
    fcntl(template_descriptor, F_SETFL, fcntl(template_descriptor, F_GETFL) & ~O_NONBLOCK);
#endif
    file_identity read_identity;
    if (!identify_descriptor(template_descriptor, read_identity) || read_identity.kind != file_kind::Regular)
        return -1;
    return open_replacement(output_path, &read_identity);
}

// True when `identity` is the file that standard output writes.
bool is_standard_output(const file_identity &identity)
{
    file_identity standard_identity;
    return identify_descriptor(1, standard_identity) && same_identity(identity, standard_identity);
}

// True when standard output is the template itself, which the run would
// then read back as it writes it.
bool standard_output_is(int template_descriptor)
{
    file_identity template_identity;
    return identify_descriptor(template_descriptor, template_identity) &&
           template_identity.kind == file_kind::Regular && is_standard_output(template_identity);
}

// True when the named output is standard output too (such as /dev/stdout
// or /proc/self/fd/1): the final line end then goes after the expansion
// through the output's own descriptor, not over its first byte.
bool output_is_standard_output(int output_descriptor)
{
    file_identity output_identity;
    return identify_descriptor(output_descriptor, output_identity) && is_standard_output(output_identity);
}

void expand_template(int template_descriptor, const char *template_path, const output_file &output,
                     expansion_context &context)
{
    output_sink sink{write_block, sizeof write_block, 0, write_sink, const_cast<output_file *>(&output), false};
    template_reader reader{read_descriptor, &template_descriptor};
    scan_state state;
    // Only a pipe, a terminal or a socket can keep a read waiting; from a
    // file the output need not be handed on before every read.
    struct stat status;
    bool input_may_wait = fstat(template_descriptor, &status) != 0 || !S_ISREG(status.st_mode);
    switch (pump_template(state, expander_for(context), context, reader, sink, read_block, sizeof read_block,
                          input_may_wait)) {
    case pump_end::Finished:
        return;
    case pump_end::ReadFailed:
        fail("Couldn't read ", template_path, "\n");
    case pump_end::WriteFailed:
        fail("Couldn't write ", output.name, "\n");
    }
}

// True when a strict run's named output, a file apart from the template,
// can be written beside it and put in its place at the end: a regular file,
// or nothing yet. A device or a FIFO, and the file that standard output
// already writes, are written as the run goes.
bool output_is_replaceable(const char *output_path)
{
    file_identity output_identity;
    if (!identify_path(output_path, output_identity))
        return true;
    return output_identity.kind == file_kind::Regular && !is_standard_output(output_identity);
}

struct run_streams {
    int template_descriptor;
    output_file output;
    bool in_place;
    // The output is a new file that is installed at the end: when patching
    // in place, and for a strict run's output file.
    bool replacing;
    // The final line end goes through the output's descriptor.
    bool line_end_through_output;
};

run_streams open_streams(const char *template_path, const char *output_path, bool strict, bool standard_output_closed)
{
    run_streams streams{-1, {1, STANDARD_OUTPUT_NAME}, false, false, false};
    streams.in_place =
        output_path != nullptr && relation_of(template_path, output_path) == output_relation::SameRegularFile;
    streams.replacing = streams.in_place || (strict && output_path != nullptr && output_is_replaceable(output_path));
    if (streams.in_place) {
        streams.output = {open_patched_template(template_path, output_path, streams.template_descriptor), output_path};
        if (streams.output.descriptor == -1)
            fail("Couldn't open ", output_path, " (write mode)\n");
    } else {
        // A strict run that fails leaves its output file as it was, or
        // absent: the expansion goes to a new file beside it.
        if (streams.replacing) {
            streams.output = {open_replacement(output_path, nullptr), output_path};
            if (streams.output.descriptor == -1)
                fail("Couldn't open ", output_path, " (write mode)\n");
        } else if (output_path != nullptr) {
            streams.output = {open_output(output_path), output_path};
        }
        streams.template_descriptor = open_template(template_path);
    }
    if (standard_output_closed && streams.output.descriptor == 1)
        fail("Couldn't write ", streams.output.name, "\n");
    if (streams.output.descriptor == 1 && standard_output_is(streams.template_descriptor))
        fail("Couldn't write ", streams.output.name, " (it is the template)\n");
    streams.line_end_through_output =
        output_path != nullptr && !streams.replacing && output_is_standard_output(streams.output.descriptor);
    return streams;
}

// Closes the output, tells a strict run's missing names, and writes the
// final line end. Installing the replacement is the last step, so that a
// run that reports a failure has left the template and the output as they
// were.
void finish_run(const run_streams &streams, bool output_named, bool standard_output_closed, bool strict)
{
    if (streams.line_end_through_output && !write_all(streams.output.descriptor, "\n", 1))
        fail("Couldn't write ", STANDARD_OUTPUT_NAME, "\n");
    if (!streams.replacing && close(streams.output.descriptor) != 0)
        fail("Couldn't write ", streams.output.name, "\n");
    if (strict && any_missing(missing_placeholders))
        fail_missing(missing_placeholders);
    if (output_named && !streams.line_end_through_output) {
        if (standard_output_closed || !write_all(1, "\n", 1))
            fail("Couldn't write ", STANDARD_OUTPUT_NAME, "\n");
    }
    if (streams.replacing && !install_replacement())
        fail("Couldn't write ", streams.output.name, "\n");
}

} // namespace

int main(int argc, char **argv)
{
    bool standard_output_closed = reserve_standard_descriptors();
    write_all(2, BANNER, sizeof BANNER - 1);
    // The tool's own settings are read once, before any file is opened.
    run_settings settings = read_settings(environment_value);

    const char *program = executable_path();
    if (program == nullptr)
        program = argc > 0 && argv[0] != nullptr ? argv[0] : "envfill";
    if (argc != 2 && argc != 3)
        fail_usage(program);
    if (settings.problem_count > 0)
        fail_settings(settings);

    const char *template_path = argv[1];
    const char *output_path = argc == 3 ? argv[2] : nullptr;
    run_streams streams = open_streams(template_path, output_path, settings.strict, standard_output_closed);
    int template_descriptor = streams.template_descriptor;
    const output_file &output = streams.output;
    grow_output_pipe(output.descriptor);

    load_process_environment(process_environment);
    lookup_checks checks{settings.allow.restricted ? &settings.allow : nullptr,
                         settings.strict ? &missing_placeholders : nullptr};
    if (checks.missing != nullptr)
        clear_missing(missing_placeholders);
    expansion.lookup.variables = &process_environment;
    if (checks.allow != nullptr || checks.missing != nullptr)
        expansion.checks = &checks;
    expand_template(template_descriptor, template_path, output, expansion);
    close(template_descriptor);

    finish_run(streams, output_path != nullptr, standard_output_closed, settings.strict);
    return 0;
}
