/*
 * Runs each template through the expansion engine with a listener attached, throws the expanded
 * text away and keeps the names that the listener hears. Names from all operands gather in one
 * table and strict report lines in one buffer, and the list is written only once the last template
 * has been read. A template that cannot be opened or read ends the run before that, with no list.
 * The table and the buffer live for the whole process and are not emptied here, so the code
 * expects one list run per process.
 */
#include "front/list_run.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "expand/checks.hpp"
#include "expand/environment.hpp"
#include "expand/missing_record.hpp"
#include "files/files.hpp"
#include "front/missing_report.hpp"
#include "front/name_list.hpp"
#include "front/pump.hpp"
#include "front/room.hpp"

namespace {

constexpr int FAILED = -1;

name_list names;
// A strict run's lines, held until the list has been printed after them.
char *held_lines = nullptr;
std::size_t held_length = 0;
std::size_t held_room = 0;

void hear_name(void * /*context*/, const char *name, std::size_t length)
{
    // A name longer than is ever looked up shows as its marker does.
    if (length < NAME_BUF_SIZE) {
        add_name(names, name, length);
        return;
    }
    // Exactly filled by a long name: NAME_BUF_SIZE - 1 bytes of it and three dots. Long names that
    // differ only after those bytes become the same entry.
    char shown[NAME_BUF_SIZE + 2];
    std::size_t at = 0;
    for (; at < NAME_BUF_SIZE - 1; ++at)
        shown[at] = name[at];
    for (int dot = 0; dot < 3; ++dot)
        shown[at++] = '.';
    add_name(names, shown, at);
}

void hold(const char *text, std::size_t length)
{
    // Without memory the line goes out at once, out of its order.
    if (!make_room(held_lines, held_room, held_length + length)) {
        write_all(2, text, length);
        return;
    }
    std::memcpy(held_lines + held_length, text, length);
    held_length += length;
}

void hold_line(const char *path, std::size_t line_number, const char *text, std::size_t length)
{
    char place_text[32];
    put_escaped_path(
        path,
        [](void * /*context*/, const char *text, std::size_t length) {
            hold(text, length);
            return true;
        },
        nullptr);
    int written = line_number > 0 ? std::snprintf(place_text, sizeof place_text, ":%zu: ", line_number)
                                  : std::snprintf(place_text, sizeof place_text, ": ");
    hold(place_text, static_cast<std::size_t>(written));
    hold(text, length);
}

void hold_gaps(const missing_record &record, const char *path)
{
    char line[REPORT_LINE_SIZE];
    for (std::size_t i = 0; i < record.listed_count; ++i)
        hold_line(path, record.listed[i].line, line, missing_line(record.listed[i], VALUE_MAX_DEFAULT, line));
    // Nothing is looked up, so no missing names can have been left out: their count is passed as
    // 0, and only gaps are told.
    if (record.more_gaps > 0)
        hold_line(path, 0, line, more_line(0, false, record.more_gaps, line));
}

int fail(const char *before, const char *name, const char *after, const char *reason)
{
    write_message(before, name, after, reason);
    return FAILED;
}

struct listed_template {
    int descriptor;
    int error;
};

long read_listed(void *context, char *buffer, std::size_t size)
{
    auto input = static_cast<listed_template *>(context);
    return read_keeping_error(input->descriptor, buffer, size, input->error);
}

// The expansion goes nowhere: only the names matter.
bool drop(output_sink &sink)
{
    // Emptying the buffer and reporting success lets the pump refill the same few bytes, however
    // long the template is.
    sink.length = 0;
    return true;
}

// Opens the template, or gives -1 having told why.
int open_listed(const char *path, resolved_place &place, name_trail &trail)
{
    if (std::strcmp(path, "-") == 0) {
        file_identity standard_input{};
        if (identify_descriptor(0, standard_input) && standard_input.kind == file_kind::Directory)
            return fail("Couldn't open ", "standard input", " (read mode)", std::strerror(EBADF));
        return 0;
    }
    int descriptor = -1;
    // The place is shared by all operands: without this reset, a failed resolution could leave the
    // last template's descriptors to be closed a second time.
    place.directory = -1;
    place.found = -1;
    file_failure opened = resolve_place(path, place, trail);
    if (!failed(opened))
        opened = open_template_at(place, descriptor);
    // Closed only after the opening, which works from the place, and before the failure check, so
    // that both outcomes release them.
    if (place.directory >= 0)
        close_descriptor(place.directory);
    if (place.found >= 0)
        close_descriptor(place.found);
    if (failed(opened)) {
        fail("Couldn't open ", path, " (read mode)", failure_reason(opened));
        return -1;
    }
    return descriptor;
}

} // namespace

int list_names(const command_line &command, const run_settings &settings, char *block, std::size_t block_size,
               const list_room &room)
{
    missing_record &record = room.record;
    static char discarded[4096];
    static name_listener listener;
    listener = {hear_name, nullptr, settings.defaults};
    static lookup_checks checks;
    // The allow-list stays null even when the settings have one, so it does not restrict the
    // listing.
    checks = {nullptr, settings.strict ? &record : nullptr};
    static expansion_context context;
    // Nothing is looked up.
    context.lookup.variables = &room.variables;
    context.checks = &checks;
    context.listener = &listener;
    bool gaps = false;
    for (std::size_t i = 0; i < command.operand_count; ++i) {
        const char *path = command.operands[i];
        bool standard_input = std::strcmp(path, "-") == 0;
        const char *shown = standard_input ? "standard input" : path;
        int descriptor = open_listed(path, room.place, room.trail);
        if (descriptor == -1)
            return FAILED;
        // Record and scan state start afresh for each template, so gaps are held under the right
        // path and a placeholder left open does not run on into the next template.
        clear_missing(record);
        scan_state state;
        output_sink sink{discarded, sizeof discarded, 0, drop, nullptr, false};
        listed_template input{descriptor, 0};
        template_reader reader{read_listed, &input};
        pump_end end = pump_template(state, expander_for(context), context, reader, sink, block, block_size, false,
                                     checks.missing);
        if (!standard_input)
            close_descriptor(descriptor);
        if (end == pump_end::ReadFailed)
            return fail("Couldn't read ", shown, "", input.error != 0 ? std::strerror(input.error) : nullptr);
        if (settings.strict && any_missing(record)) {
            gaps = true;
            hold_gaps(record, shown);
        }
    }
    // With four bytes for an escaped byte, the longest entry takes 4 * (NAME_BUF_SIZE - 1), three
    // dots and the line end, which is 4 * NAME_BUF_SIZE.
    char line[4 * NAME_BUF_SIZE + 8];
    for (std::size_t i = 0; i < names.count; ++i) {
        std::size_t length = 0;
        const char *name = listed_name(names, i, length);
        std::size_t shown = escape_bytes(name, length, line);
        line[shown++] = '\n';
        if (!write_all(1, line, shown))
            return fail("Couldn't write ", "standard output", "", std::strerror(errno));
    }
    // Checked after the printing, so the names that did fit are still shown before the run fails.
    if (names.exhausted)
        return fail("Couldn't list ", "every name", " (out of memory)", nullptr);
    write_all(2, held_lines, held_length);
    return gaps ? FAILED : 0;
}
