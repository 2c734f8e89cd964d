// The command-line front end: banner, arguments, the two streams, the
// chunk loop, messages and exit statuses.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "expand/checks.hpp"
#include "expand/environment.hpp"
#include "expand/expand.hpp"
#include "expand/missing_record.hpp"
#include "files/files.hpp"
#include "files/output_plan.hpp"
#include "files/pipe_size.hpp"
#include "files/reread.hpp"
#include "files/spool.hpp"
#include "front/arguments.hpp"
#include "front/list_run.hpp"
#include "front/missing_report.hpp"
#include "front/pump.hpp"
#include "front/settings.hpp"
#include "front/to_run.hpp"

#ifndef ENVFILL_VERSION
#error "ENVFILL_VERSION must be defined by the build"
#endif

namespace {

// 255 and not -1: Windows shows -1 as such, and a batch file's
// "if errorlevel 1" takes only 1 and above for a failure.
constexpr int EXIT_FAILED = 255;
constexpr char BANNER[] = "envfill " ENVFILL_VERSION " - fills a template from the environment\n\n\n";
constexpr char STANDARD_OUTPUT_NAME[] = "standard output";
constexpr char STANDARD_INPUT_NAME[] = "standard input";
constexpr char VERSION_LINE[] = "envfill " ENVFILL_VERSION "\n";
// Blocks of the size that a plain file copy uses.
constexpr std::size_t READ_BLOCK_SIZE = std::size_t{128} * 1024;
// Output expanded from a file goes out a whole write block at a time. A
// larger block writes a file no faster and a pipe a few percent faster,
// and every byte of it is memory that each run holds.
constexpr std::size_t WRITE_BLOCK_SIZE = std::size_t{128} * 1024;

char read_block[READ_BLOCK_SIZE];
char write_block[WRITE_BLOCK_SIZE];
// The variables placeholders are looked up in, loaded once at start.
environment process_environment;
// What the run's placeholders are resolved with; zero until main sets it,
// so that it takes no room in the binary's initialised data.
expansion_context expansion;
// What keeps a strict run from being exact: missing names and gaps.
missing_record missing_placeholders;
// Set in a process that renders one template of a --to run.
rendering to_rendering{nullptr, nullptr, -1};

struct output_file {
    int descriptor;
    const char *name;
    // What follows the name in a message about writing: where the text is
    // held until the end, if it is.
    const char *held_in;
    // The errno of a write that failed.
    int error;
};

// The first bytes of the template, read once it is open and before any
// output is emptied, so that a UTF-16 file is refused before the run has
// changed anything; the chunk loop's first read gets them.
struct template_start {
    // Room for the two bytes and more, so that no read asks for a single
    // byte: Windows' text-mode reads need room for one ahead.
    char bytes[4];
    std::size_t length;
};

struct template_file {
    int descriptor;
    // Read before the chunk loop began, and handed to its first read.
    template_start start;
    // The errno of a read that failed.
    int error;
    // As it was when the run began to read it, if it can be read again.
    file_version version;
};

constexpr char NOT_HELD[] = "";
// The tool's own reasons, where it refuses what the system would allow
// (the file module gives the others).
constexpr char NOT_WRITABLE_KIND[] = "it is not a regular file, a character device or a FIFO";
constexpr char TEMPLATE_FIFO[] = "it is the template, a FIFO";
constexpr char NO_TEMPORARY_DIRECTORY[] = "its directory is not writable, and no temporary directory is usable";
constexpr char TEMPLATE_CHANGED[] = "it changed while it was read";

// Everything one run keeps from its first step to its last, handed to
// each step: what it was asked, where the names led, what it found and
// decided, and what it has open.
struct run_record {
    // nullptr for standard input, and for standard output.
    const char *template_path;
    const char *output_path;
    // How messages name the output: its path, or standard output.
    const char *output_name;
    bool strict;
    bool standard_output_closed;
    // Where the two names led, and what they went through on the way.
    resolved_place template_place;
    resolved_place output_place;
    name_trail template_trail;
    name_trail output_trail;
    file_failure template_resolution;
    file_failure output_resolution;
    run_facts facts;
    output_plan plan;
    int template_descriptor;
    template_start start;
    output_file output;
    // A named output that the run writes only at the end, open and holding
    // its lock from the start (-1 when it is locked only at the end).
    int target;
    file_replacement replaced;
};

// The system's reason for the errno value `error`, as every message about a
// file that could not be opened, read, written or replaced ends; nullptr
// when nothing was reported.
const char *system_reason(int error)
{
    return error == 0 ? nullptr : std::strerror(error);
}

// The replacement goes first: a message can block or end the process
// (standard error may be a full disk or a pipe without a reader).
[[noreturn]] void fail(const char *before, const char *name, const char *after, const char *reason = nullptr)
{
    discard_replacement();
    write_message(before, name, after, reason);
    std::exit(EXIT_FAILED);
}

constexpr char USAGE_BEFORE[] = "usage: ";
constexpr char USAGE_AFTER[] = " <File to Patch> [<Patched File>]";

[[noreturn]] void fail_usage(const char *program)
{
    fail(USAGE_BEFORE, program, USAGE_AFTER);
}

[[noreturn]] void fail_option(const command_line &command)
{
    char line[REPORT_LINE_SIZE];
    write_all(2, line, option_fault_line(command, line));
    std::exit(EXIT_FAILED);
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

// How messages name the template: its path, or standard input.
const char *template_name(const char *path)
{
    return path != nullptr ? path : STANDARD_INPUT_NAME;
}

// Writes one line of a strict run's report: the template's path, the line
// when there is one, and `text`, as compilers write theirs
// ("app.conf.tmpl:12: Couldn't fill ..."). It goes out in one write when it
// fits, so that runs sharing standard error keep their lines whole.
void report_at(const char *template_path, std::size_t line_number, const char *text, std::size_t length)
{
    char place[32];
    int written = line_number > 0 ? std::snprintf(place, sizeof place, ":%zu: ", line_number)
                                  : std::snprintf(place, sizeof place, ": ");
    auto place_length = static_cast<std::size_t>(written > 0 ? written : 0);
    std::size_t path_length = std::strlen(template_path);
    char message[4096];
    if (4 * path_length + place_length + length <= sizeof message) {
        std::size_t at = escape_bytes(template_path, path_length, message, escape_rule::ControlBytes);
        std::memcpy(message + at, place, place_length);
        std::memcpy(message + at + place_length, text, length);
        write_all(2, message, at + place_length + length);
        return;
    }
    // A path that long goes out on its own.
    write_path(2, template_path);
    write_all(2, place, place_length);
    write_all(2, text, length);
}

// What the strict lines call the allow-list: the setting or the option.
const char *allow_list_source = "ENVFILL_ALLOW";

// One line for each distinct name at its first place and for each gap, in
// the order they appeared, then the count of those left out.
[[noreturn]] void fail_missing(const missing_record &record, const char *template_path, std::size_t value_max)
{
    discard_replacement();
    char line[REPORT_LINE_SIZE];
    for (std::size_t i = 0; i < record.listed_count; ++i)
        report_at(template_path, record.listed[i].line, line,
                  missing_line(record.listed[i], value_max, line, allow_list_source));
    if (record.more_count > 0 || record.more_is_lower_bound || record.more_gaps > 0)
        report_at(template_path, 0, line,
                  more_line(record.more_count, record.more_is_lower_bound, record.more_gaps, line));
    std::exit(EXIT_FAILED);
}

[[noreturn]] void fail_opening_output(const char *output_path, const char *reason)
{
    fail("Couldn't open ", output_path, " (write mode)", reason);
}

[[noreturn]] void fail_writing_standard_output(int error)
{
    fail("Couldn't write ", STANDARD_OUTPUT_NAME, "", system_reason(error));
}

// --help and --version answer on standard output, which may be closed or
// full like any other.
[[noreturn]] void answer(const char *program, bool help)
{
    bool written = help ? write_all(1, USAGE_BEFORE, sizeof USAGE_BEFORE - 1) && write_path(1, program) &&
                              write_all(1, USAGE_AFTER, sizeof USAGE_AFTER - 1) &&
                              write_all(1, HELP_TEXT, std::strlen(HELP_TEXT))
                        : write_all(1, VERSION_LINE, sizeof VERSION_LINE - 1);
    if (!written)
        fail_writing_standard_output(errno);
    std::exit(0);
}

bool starts_byte_order_mark(char byte)
{
    return byte == '\xFF' || byte == '\xFE';
}

bool starts_utf16(const char *bytes, std::size_t length)
{
    return length >= 2 && starts_byte_order_mark(bytes[0]) && starts_byte_order_mark(bytes[1]) && bytes[0] != bytes[1];
}

// A read that fails here is left for the chunk loop's, which tells it.
// Bytes that standard input gave were looked at already, and are kept.
void refuse_utf16(int descriptor, const char *template_path, template_start &start)
{
    if (start.length > 0)
        return;
    // A template the run opened, a regular file, is looked at without
    // reading it: the chunk loop reads it from its start, as the run
    // before this one left it once the run holds its lock.
    if (template_path != nullptr) {
        long peeked = peek_at_start(descriptor, start.bytes, sizeof start.bytes);
        if (peeked >= 0) {
            if (starts_utf16(start.bytes, static_cast<std::size_t>(peeked)))
                fail("Couldn't read ", template_name(template_path), "", "it is UTF-16; save it as UTF-8");
            return;
        }
    }
    while (start.length < 2 && (start.length == 0 || starts_byte_order_mark(start.bytes[0]))) {
        long got = read_some(descriptor, start.bytes + start.length, sizeof start.bytes - start.length);
        if (got <= 0)
            break;
        start.length += static_cast<std::size_t>(got);
    }
    if (starts_utf16(start.bytes, start.length))
        fail("Couldn't read ", template_name(template_path), "", "it is UTF-16; save it as UTF-8");
    // A template the run opened, a regular file, is read from its start
    // again, as the run before this one left it once the run holds its
    // lock; what standard input or a FIFO gave is kept for the chunk loop
    // (standard input need not start at its file's start).
    file_identity read{};
    if (template_path != nullptr && start.length > 0 && identify_descriptor(descriptor, read) &&
        read.kind == file_kind::Regular && rewind_descriptor(descriptor))
        start.length = 0;
}

// The reason is taken before anything else can change errno: a message
// written on the way might.
long read_descriptor(void *context, char *buffer, std::size_t size)
{
    auto input = static_cast<template_file *>(context);
    if (input->start.length > 0) {
        std::memcpy(buffer, input->start.bytes, input->start.length);
        long given = static_cast<long>(input->start.length);
        input->start.length = 0;
        return given;
    }
    return read_keeping_error(input->descriptor, buffer, size, input->error);
}

bool template_unchanged(void *context)
{
    auto input = static_cast<template_file *>(context);
    file_version now{};
    return version_of_regular(input->descriptor, now) && same_version(now, input->version);
}

reread read_template_again(void *context)
{
    auto input = static_cast<template_file *>(context);
    if (!template_unchanged(context))
        return reread::Changed;
    if (rewind_descriptor(input->descriptor))
        return reread::Started;
    input->error = errno;
    return reread::Failed;
}

bool write_sink(output_sink &sink)
{
    auto output = static_cast<output_file *>(sink.context);
    if (!write_all(output->descriptor, sink.buffer, sink.length)) {
        output->error = errno;
        return false;
    }
    sink.length = 0;
    return true;
}

// Held output waits for the end anyway: it need not be handed on before
// every read, whatever the template is.
void expand_template(int template_descriptor, const template_start &start, const char *template_path,
                     output_file &output, bool output_held, expansion_context &context, missing_record *strict)
{
    output_sink sink{write_block, sizeof write_block, 0, write_sink, &output, false};
    template_file input{template_descriptor, start, 0, {}};
    template_reader reader{read_descriptor, &input};
    // A strict run reads a template that it opened itself twice when the
    // first reading flags something, for the lines of what it missed.
    if (strict != nullptr && template_path != nullptr && version_of_regular(template_descriptor, input.version)) {
        reader.again = read_template_again;
        reader.unchanged = template_unchanged;
    }
    scan_state state;
    // Only a pipe, a terminal or a socket can keep a read waiting; from a
    // file the output need not be handed on before every read.
    file_identity read_file;
    bool input_may_wait =
        !output_held && (!identify_descriptor(template_descriptor, read_file) || read_file.kind != file_kind::Regular);
    pump_end end = pump_template(state, expander_for(context), context, reader, sink, read_block, sizeof read_block,
                                 input_may_wait, strict);
    // What a placeholder left open held is text kept as written.
    if (end == pump_end::Finished && context.kept != nullptr) {
        finish_keeping(state, context, sink);
        if (!sink_flush(sink))
            end = pump_end::WriteFailed;
    }
    switch (end) {
    case pump_end::Finished:
        if (strict != nullptr && text_dropped_after_end(template_descriptor))
            record_gap(*strict, strict->place.line, gap_kind::CtrlZ, "", 0);
        return;
    case pump_end::ReadFailed:
        fail("Couldn't read ", template_name(template_path), "", system_reason(input.error));
    case pump_end::WriteFailed:
        fail("Couldn't write ", output.name, output.held_in, system_reason(output.error));
    case pump_end::TemplateChanged:
        fail("Couldn't read ", template_name(template_path), "", TEMPLATE_CHANGED);
    }
}

// What the run found before it opened anything for reading or writing.
void gather_facts(run_record &run, bool quiet)
{
    run_facts &facts = run.facts;
    facts = {};
    facts.output_named = run.output_path != nullptr;
    facts.strict = run.strict;
    facts.quiet = quiet;
    facts.output_file = {0, 0, file_kind::Missing};
    facts.template_file = {0, 0, file_kind::Missing};
    facts.standard_output = {0, 0, file_kind::Missing};
    if (run.output_path != nullptr) {
        run.output_resolution = resolve_place(run.output_path, run.output_place, run.output_trail);
        facts.output_resolved = !failed(run.output_resolution);
        if (facts.output_resolved) {
            facts.output_file = run.output_place.identity;
            facts.output_foreign_in_shared_sticky = run.output_place.foreign_in_shared_sticky;
        }
    }
    // Standard input is the template as it is open: it has no name.
    bool template_resolved = false;
    if (run.template_path == nullptr) {
        template_resolved = identify_descriptor(0, facts.template_file);
    } else {
        run.template_resolution = resolve_place(run.template_path, run.template_place, run.template_trail);
        template_resolved = !failed(run.template_resolution);
        if (template_resolved)
            facts.template_file = run.template_place.identity;
    }
    facts.names_agree = !facts.output_resolved || !template_resolved || run.template_path == nullptr ||
                        trails_agree(run.template_trail, run.output_trail);
    // Standard output is open, even where the system cannot tell what it
    // writes to.
    if (!run.standard_output_closed && !identify_descriptor(1, facts.standard_output))
        facts.standard_output = {0, 0, file_kind::Other};
    facts.output_directory_writable = !run.strict || !facts.output_resolved || may_add_files_beside(run.output_place);
}

// A name that leads, through a link the kernel makes (/dev/stdin,
// /proc/self/fd/1), to a standard stream closed at the start: what the run
// finds there is the stand-in that the stream was given, a directory, and
// what the user named is a closed stream.
bool names_closed_stream(const resolved_place &place)
{
    if (!place.through_kernel_link || place.identity.kind != file_kind::Directory || place.name[0] < '0' ||
        place.name[0] > '2' || place.name[1] != '\0')
        return false;
    file_identity stream{};
    return identify_descriptor(place.name[0] - '0', stream) && same_file(stream, place.identity);
}

[[noreturn]] void fail_refused(const run_record &run)
{
    const char *output_path = run.output_name;
    switch (run.plan.refused) {
    case refusal::None:
    case refusal::OutputNotResolved:
        break;
    case refusal::OutputOfAnotherUser:
        // As the system's protection of such files refuses them.
        fail_opening_output(output_path, system_reason(EACCES));
    case refusal::OutputNameChanged:
        fail_opening_output(output_path, NAME_CHANGED);
    case refusal::OutputIsDirectory:
        fail_opening_output(output_path, system_reason(names_closed_stream(run.output_place) ? EBADF : EISDIR));
    case refusal::OutputNotWritableKind:
        fail_opening_output(output_path, NOT_WRITABLE_KIND);
    case refusal::OutputIsTemplateFifo:
        fail_opening_output(output_path, TEMPLATE_FIFO);
    case refusal::StandardOutputClosed:
        fail_writing_standard_output(EBADF);
    case refusal::StandardOutputIsTemplate:
        fail("Couldn't write ", STANDARD_OUTPUT_NAME, " (it is the template)");
    }
    fail_opening_output(output_path, failure_reason(run.output_resolution));
}

// Standard input as the template: refused only when it is the stand-in a
// closed standard input was given (a directory); one whose kind cannot be
// told (Windows knows none for some) is read, and a failed read tells.
int open_standard_input(template_start &start)
{
    file_identity standard_input{};
    if (identify_descriptor(0, standard_input) && standard_input.kind == file_kind::Directory)
        fail("Couldn't open ", STANDARD_INPUT_NAME, " (read mode)", system_reason(EBADF));
    refuse_utf16(0, nullptr, start);
    return 0;
}

void open_template(run_record &run)
{
    if (run.template_path == nullptr) {
        run.template_descriptor = open_standard_input(run.start);
        return;
    }
    file_failure opened = run.template_resolution;
    if (!failed(opened) && names_closed_stream(run.template_place))
        opened = system_failure(EBADF);
    if (!failed(opened))
        opened = open_template_at(run.template_place, run.template_descriptor);
    if (failed(opened))
        fail("Couldn't open ", run.template_path, " (read mode)", failure_reason(opened));
    refuse_utf16(run.template_descriptor, run.template_path, run.start);
}

// Fails the opening of the named output for `failure`, if anything failed.
void check_opening(const run_record &run, const file_failure &failure)
{
    if (failed(failure))
        fail_opening_output(run.output_name, failure_reason(failure));
}

// The template is the output: read once its lock is held, as the last
// writer left it.
void open_in_place(run_record &run)
{
    check_opening(run, lock_target(run.output_place, O_RDONLY, run.template_descriptor));
    // What another run left there is the template now.
    refuse_utf16(run.template_descriptor, run.template_path, run.start);
    // The name followed to what another run put in its place must still be
    // the template's too.
    if (run.template_path != nullptr)
        check_opening(run, check_target(run.template_place, run.template_descriptor));
    check_opening(run, open_replacement(run.output_place, run.template_descriptor, run.replaced));
    run.output = {run.replaced.descriptor, run.output_name, NOT_HELD, 0};
}

// A named output written only at the end, locked from the start where the
// run may read it.
void lock_target_from_start(run_record &run)
{
    check_opening(run, open_target_for_lock(run.output_place, run.target));
    if (run.target != -1)
        check_opening(run, lock_target(run.output_place, O_RDONLY, run.target));
}

// A streamed output is emptied only once the template is open and known to
// be another file: a template that cannot be opened leaves an output that
// was there as it was (and one the run made, empty), and an output that
// turns out to be the template is patched in place instead.
void open_streamed_output(run_record &run)
{
    // The output is what standard output already writes: the text goes
    // through standard output as it was opened, appending or not.
    if (run.plan.line_end == final_line_end::ThroughOutput) {
        run.output = {1, run.output_name, NOT_HELD, 0};
        open_template(run);
        return;
    }
    int descriptor = -1;
    check_opening(run, open_output_at(run.output_place, descriptor));
    file_identity opened{};
    if (!identify_descriptor(descriptor, opened))
        fail_opening_output(run.output_name, system_reason(errno));
    open_template(run);
    // What the system cannot tell apart (a console or a pipe on Windows)
    // is no file that could be the output.
    file_identity read{0, 0, file_kind::Missing};
    if (!identify_descriptor(run.template_descriptor, read))
        read = {0, 0, file_kind::Missing};
    if (same_file(opened, read) && opened.kind == file_kind::Regular) {
        close_descriptor(descriptor);
        run.plan = plan_for_same_file_found(run.facts, opened);
        if (run.plan.kind == output_kind::Refuse)
            fail_refused(run);
        run.output_place.identity = opened;
        open_in_place(run);
        return;
    }
    if (opened.kind == file_kind::Regular) {
        check_opening(run, lock_target(run.output_place, O_WRONLY, descriptor));
        // Another run may have left the template itself under the name.
        if (identify_descriptor(descriptor, opened) && same_file(opened, read))
            fail_opening_output(run.output_name, NAME_CHANGED);
        check_opening(run, empty_target(descriptor));
    }
    run.output = {descriptor, run.output_name, NOT_HELD, 0};
}

// Opens the streams as the plan says: the output first, then the template.
void open_streams(run_record &run)
{
    run.plan = plan_output(run.facts);
    run.target = -1;
    switch (run.plan.kind) {
    case output_kind::Refuse:
        fail_refused(run);
    case output_kind::StreamToStandardOutput:
        run.output = {1, STANDARD_OUTPUT_NAME, NOT_HELD, 0};
        open_template(run);
        return;
    case output_kind::HoldForStandardOutput: {
        spool held{};
        file_failure failure = open_spool(std::getenv("TMPDIR"), true, held);
        if (failed(failure))
            fail("Couldn't open ", "a temporary file for standard output", "", failure_reason(failure));
        run.output = {held.descriptor, STANDARD_OUTPUT_NAME,
                      held.place == spool_place::Memory ? " (held in memory)" : " (held in a temporary file)", 0};
        open_template(run);
        return;
    }
    case output_kind::CopyInAtEnd: {
        check_opening(run, may_write_found(run.output_place));
        lock_target_from_start(run);
        // Held in memory, a file's text would take as much memory as it is
        // long, with nothing to say so.
        spool held{};
        file_failure failure = open_spool(std::getenv("TMPDIR"), false, held);
        if (failed(failure))
            fail_opening_output(run.output_name, failure.own_reason == NO_USABLE_TEMPORARY_DIRECTORY
                                                     ? NO_TEMPORARY_DIRECTORY
                                                     : failure_reason(failure));
        run.output = {held.descriptor, run.output_name, " (held in a temporary file)", 0};
        open_template(run);
        return;
    }
    case output_kind::StreamToFile:
        open_streamed_output(run);
        return;
    case output_kind::PatchInPlace:
        open_template(run);
        open_in_place(run);
        return;
    case output_kind::ReplaceAtEnd:
    case output_kind::CreateAtEnd:
        // A strict run that fails leaves its output file as it was, or
        // absent: the expansion goes to a new file beside it.
        if (run.plan.kind == output_kind::ReplaceAtEnd)
            lock_target_from_start(run);
        check_opening(run, open_replacement(run.output_place, run.target, run.replaced));
        run.output = {run.replaced.descriptor, run.output_name, NOT_HELD, 0};
        open_template(run);
        return;
    }
}

// Fails writing the named output for `failure`, if anything failed.
void check_writing(const run_record &run, const file_failure &failure)
{
    if (failed(failure))
        fail("Couldn't write ", run.output.name, "", failure_reason(failure));
}

// Writes the line end that follows a named output; one that cannot be
// written takes back a replacement just put in place.
void write_final_line_end(run_record &run)
{
    if (run.plan.line_end != final_line_end::ToStandardOutput)
        return;
    int error = run.standard_output_closed ? EBADF : 0;
    if (error == 0 && !write_all(1, "\n", 1))
        error = errno;
    if (error == 0)
        return;
    settle_replacement(run.replaced, false);
    fail_writing_standard_output(error);
}

// Closes the output, tells a strict run's missing names, puts the text in
// its place, and writes the final line end, taking the text back if that
// fails: a run that reports a failure has left the template and the output
// as they were (a copy-in excepted, which cannot be taken back), and a
// failed strict run has written nothing to standard output.
void finish_run(run_record &run)
{
    bool replacing = plan_replaces(run.plan);
    if (run.plan.line_end == final_line_end::ThroughOutput && !write_all(run.output.descriptor, "\n", 1))
        fail_writing_standard_output(errno);
    if (!replacing && !plan_holds(run.plan)) {
        // Before success: the streamed file is still the one named.
        file_identity written{};
        if (run.plan.kind == output_kind::StreamToFile && run.plan.line_end != final_line_end::ThroughOutput &&
            identify_descriptor(run.output.descriptor, written) && written.kind == file_kind::Regular)
            check_writing(run, check_target(run.output_place, run.output.descriptor));
        if (!close_descriptor(run.output.descriptor))
            fail("Couldn't write ", run.output.name, "", system_reason(errno));
    }
    if (run.strict && any_missing(missing_placeholders))
        fail_missing(missing_placeholders, template_name(run.template_path), expansion.lookup.value_max);
    // One template of a strict --to run installs only once every one of
    // them is ready; when another failed, nothing is said here.
    if (to_rendering.coordinator != -1 && !ready_to_install(to_rendering)) {
        discard_replacement();
        std::exit(EXIT_FAILED);
    }
    // The read block is free by now; it carries what the kernel cannot
    // copy itself.
    file_failure failure = NO_FAILURE;
    if (run.plan.kind == output_kind::HoldForStandardOutput)
        failure = hand_on_spool(run.output.descriptor, 1, read_block, sizeof read_block);
    if (failed(failure))
        fail("Couldn't write ", STANDARD_OUTPUT_NAME, "", failure_reason(failure));
    if (replacing)
        check_writing(run, install_replacement(run.replaced));
    if (run.plan.kind == output_kind::CopyInAtEnd) {
        if (run.target == -1)
            check_writing(run, open_and_lock_target(run.output_place, O_WRONLY, run.target));
        check_writing(run, copy_spool_into(run.output.descriptor, run.output_place.directory, run.output_place.name,
                                           run.output_place.identity, read_block, sizeof read_block));
        check_writing(run, check_target(run.output_place, run.target));
    }
    write_final_line_end(run);
    // And it keeps what it installed only once every one has installed.
    bool keep = to_rendering.coordinator == -1 || installed_and_kept(to_rendering);
    settle_replacement(run.replaced, keep);
    if (!keep) {
        discard_replacement();
        std::exit(EXIT_FAILED);
    }
}

// True when both descriptors have the same regular file open.
bool on_one_regular_file(int first, int second)
{
    file_identity first_file{};
    file_identity second_file{};
    return identify_descriptor(first, first_file) && identify_descriptor(second, second_file) &&
           first_file.kind == file_kind::Regular && same_file(first_file, second_file);
}

// The name the usage line shows: the program's own path, asked of the
// system only when a usage line is written, since no other run needs it.
const char *program_name(int argc, char **argv)
{
    const char *program = executable_path();
    if (program == nullptr)
        program = argc > 0 && argv[0] != nullptr ? argv[0] : "envfill";
    return program;
}

// A --to run starts a process for each template and ends when they have;
// each of those goes on here as the two-operand form on its template and
// output, with nothing on standard output.
void begin_rendering(run_record &run, const command_line &command, const run_settings &settings)
{
    int status = render_into_directory(command, settings, settings.quiet ? nullptr : BANNER, to_rendering);
    if (status >= 0)
        std::exit(status);
    run.template_path = to_rendering.template_path;
    run.output_path = to_rendering.output_path;
    if (path_leads_to_descriptor(run.template_path, 2) || path_leads_to_descriptor(run.output_path, 2))
        std::exit(EXIT_FAILED);
}

} // namespace

int main(int argc, char **argv)
{
    bool standard_output_closed = reserve_standard_descriptors();
    // The arguments are only read here; nothing is opened.
    command_line command = read_command_line(argc, argv);
    // Standard error open on a template or the output would write the
    // banner and every message into the very file the run reads or
    // writes; nothing can be said then, and nothing is. "-" names a
    // standard stream: as the template, the file standard input reads.
    // (Standard output and standard error on one file is `2>&1`.)
    for (std::size_t operand = 0; operand < command.operand_count; ++operand)
        if (std::strcmp(command.operands[operand], "-") != 0
                ? path_leads_to_descriptor(command.operands[operand], 2)
                : (operand == 0 || command.kind == command_kind::List) && on_one_regular_file(0, 2))
            std::exit(EXIT_FAILED);
    // The tool's own settings are read once, before any file is opened.
    run_settings settings = read_settings(environment_value, command.overrides);
    // A --to run whose settings are sound says its banner once it knows
    // that standard error is none of the files it plans.
    bool banner_later = command.kind == command_kind::ToDirectory && settings.problem_count == 0;
    if (!settings.quiet && !banner_later)
        write_all(2, BANNER, sizeof BANNER - 1);

    switch (command.kind) {
    case command_kind::BadOption:
        fail_option(command);
    case command_kind::Usage:
        fail_usage(program_name(argc, argv));
    case command_kind::Help:
    case command_kind::Version:
        answer(program_name(argc, argv), command.kind == command_kind::Help);
    case command_kind::List:
    case command_kind::Expand:
    case command_kind::ToDirectory:
        break;
    }
    if (settings.problem_count > 0)
        fail_settings(settings);
    allow_list_source = settings.allow_source;

    // Large (the trails), and zero until now: it takes no room in the
    // binary.
    static run_record run;
    if (command.kind == command_kind::List)
        std::exit(list_names(command, settings, read_block, sizeof read_block,
                             {missing_placeholders, process_environment, run.template_place, run.template_trail}));
    run.template_path = command.template_path;
    run.output_path = command.output_path;
    bool quiet = settings.quiet;
    if (command.kind == command_kind::ToDirectory) {
        begin_rendering(run, command, settings);
        quiet = true;
    }
    run.output_name = run.output_path != nullptr ? run.output_path : STANDARD_OUTPUT_NAME;
    run.strict = settings.strict;
    run.standard_output_closed = standard_output_closed;
    gather_facts(run, quiet);
    open_streams(run);
    // Held output reaches standard output in one copy at the end.
    grow_output_pipe(run.plan.kind == output_kind::HoldForStandardOutput ? 1 : run.output.descriptor);

    load_process_environment(process_environment);
    lookup_checks checks{settings.allow.restricted ? &settings.allow : nullptr,
                         settings.strict ? &missing_placeholders : nullptr};
    if (checks.missing != nullptr)
        clear_missing(missing_placeholders);
    expansion.lookup.variables = &process_environment;
    expansion.lookup.value_max = settings.value_max < PLATFORM_VALUE_MAX ? settings.value_max : PLATFORM_VALUE_MAX;
    expansion.lookup.empty_is_value = settings.empty_is_value;
    expansion.defaults = settings.defaults;
    static kept_text kept;
    if (settings.keep) {
        expansion.kept = &kept;
        missing_placeholders.kept_gaps_named_by = checks.allow;
    }
    if (checks.allow != nullptr || checks.missing != nullptr || expansion.defaults || settings.keep)
        expansion.checks = &checks;
    expand_template(run.template_descriptor, run.start, run.template_path, run.output, plan_holds(run.plan), expansion,
                    checks.missing);
    close_descriptor(run.template_descriptor);

    finish_run(run);
    return 0;
}
