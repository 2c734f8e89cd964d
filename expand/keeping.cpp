// The scanner of a run that keeps text as written: the same rules as the
// default scanner (expand/scanner.cpp) decide what is a completed
// placeholder, but every byte they would drop or turn into a marker is
// copied as it stands, and only a placeholder that gets a value is
// replaced. The bytes that a placeholder being gathered would replace are
// held until it is completed or abandoned; a name too long to be looked
// up, or one a NUL byte cuts, lets them go as written at once, so that the
// held bytes never outgrow a fixed buffer. It is a variant of its own,
// chosen once for the run, so that the default scan never pays for it.
#include <cassert>
#include <cstring>

#include "expand/allow_list.hpp"
#include "expand/checks.hpp"
#include "expand/environment.hpp"
#include "expand/expand.hpp"
#include "expand/missing_record.hpp"

namespace {

// Whether a run that keeps text as written may fail on the name: every
// name when there is no list.
bool may_fail(const lookup_checks &checks, const char *name, std::size_t name_length)
{
    return checks.allow == nullptr || name_strictly_allowed(*checks.allow, name, name_length);
}

// The lookup of a run that keeps text as written, with defaults when
// `defaults`: a name the allow-list leaves out (the empty name and names
// that hold "=" included, when there is a list) gets a marker reason and
// is never looked up or recorded; any other name is resolved as
// resolve_defaulted or resolve_checked resolve it. A replacement with a
// reason is not used: the placeholder is copied as written.
replacement resolve_kept(lookup_context &lookup, const lookup_checks &checks, bool defaults, const char *name,
                         std::size_t name_length, std::size_t readable)
{
    const char *mark = defaults && name_length < NAME_BUF_SIZE ? default_mark(name, name_length) : nullptr;
    std::size_t own_length = mark != nullptr ? static_cast<std::size_t>(mark - name) : name_length;
    if (!may_fail(checks, name, own_length)) {
        if (checks.missing != nullptr)
            name_ended(checks.missing->place);
        return {name, 0, marker_reason::NotAllowed, 0, 0};
    }
    return mark != nullptr ? resolve_defaulted(lookup, checks, name, name_length, readable)
                           : resolve_checked(lookup, checks, name, name_length, readable);
}

// A NUL byte at `nul` ended its chunk's text, and the `length` bytes from
// it, the NUL included, are copied as written. It is a gap only where it
// cut a placeholder whose name may fail: the one being gathered in
// `state`, or one that the copied bytes open.
void nul_kept(const lookup_checks &checks, const scan_state &state, const char *nul, std::size_t length)
{
    missing_record *missing = checks.missing;
    if (missing == nullptr)
        return;
    bool cut = state.gathering && may_fail(checks, state.name, state.name_length);
    const char *end = nul + length;
    for (const char *at = nul; !cut && at + 1 < end; ++at) {
        if (at[0] != '{' || at[1] != '%')
            continue;
        const char *name = at + 2;
        const char *name_end = name;
        while (name_end != end && *name_end != '%' && *name_end != '}')
            ++name_end;
        cut = may_fail(checks, name, static_cast<std::size_t>(name_end - name));
    }
    if (cut)
        record_gap(*missing, missing->place.line, gap_kind::NulByte, "", 0);
    missing->place.nul_dropped = true;
}

constexpr char OPENING_BRACE = '{';
constexpr char PERCENT = '%';
constexpr char CLOSING_BRACE = '}';

// The byte after `at` in its chunk's text: a lookahead never passes `stop`.
char next_byte(const char *at, const char *stop)
{
    return stop - at > 1 ? at[1] : '\0';
}

bool is_special(char byte)
{
    return byte == OPENING_BRACE || byte == PERCENT || byte == CLOSING_BRACE;
}

// Names and the text after an abandoned name are short: a plain search
// (the library's is unrolled four times over, in a scanner built for size).
const char *find_special(const char *from, const char *stop)
{
    while (from != stop && !is_special(*from))
        ++from;
    return from;
}

const char *find_opener(const char *from, const char *stop)
{
    for (;;) {
        const void *brace = std::memchr(from, OPENING_BRACE, static_cast<std::size_t>(stop - from));
        if (brace == nullptr)
            return nullptr;
        const char *at = static_cast<const char *>(brace);
        if (next_byte(at, stop) == PERCENT)
            return at;
        from = at + 1;
    }
}

// Without a fixed sixteen-byte move: it would be a copy of the sink's code
// of its own here.
void copy(output_sink &output, const char *text, std::size_t length)
{
    sink_append(output, text, length);
}

// Holds bytes of the placeholder being gathered, or, once it can no longer
// be replaced, copies them.
void hold(kept_text &kept, output_sink &output, const char *text, std::size_t length)
{
    if (!kept.let_go && kept.held_length + length > sizeof kept.held) {
        copy(output, kept.held, kept.held_length);
        kept.held_length = 0;
        kept.let_go = true;
    }
    if (kept.let_go) {
        copy(output, text, length);
        return;
    }
    std::memcpy(kept.held + kept.held_length, text, length);
    kept.held_length += length;
}

// The placeholder gets no value: what it held goes out as written.
void release(kept_text &kept, output_sink &output)
{
    if (!kept.let_go)
        copy(output, kept.held, kept.held_length);
    kept.held_length = 0;
    kept.let_go = false;
}

void gather_kept(scan_state &state, kept_text &kept, output_sink &output, const char *text, std::size_t length)
{
    constexpr std::size_t name_room = NAME_BUF_SIZE - 1;
    if (state.name_length < name_room) {
        std::size_t taken = length < name_room - state.name_length ? length : name_room - state.name_length;
        std::memcpy(state.name + state.name_length, text, taken);
        state.name[state.name_length + taken] = '\0';
    }
    state.name_length += length;
    hold(kept, output, text, length);
}

void forget_name(scan_state &state)
{
    state.gathering = false;
    state.name[0] = '\0';
    state.name_length = 0;
}

void start_name(scan_state &state, kept_text &kept, output_sink &output, const char *opener, std::size_t length)
{
    state.open = true;
    state.gathering = true;
    kept.held_length = 0;
    kept.let_go = false;
    hold(kept, output, opener, length);
}

// Gathering: the name up to the "%" or "}" that ends it.
const char *scan_gathering(scan_state &state, expansion_context &context, const char *from, const char *stop,
                           output_sink &output)
{
    kept_text &kept = *context.kept;
    const char *special = find_special(from, stop);
    const char *percent = special;
    if (special != stop && *special == OPENING_BRACE && next_byte(special, stop) == PERCENT)
        percent = special + 1;
    gather_kept(state, kept, output, from, static_cast<std::size_t>(special - from));
    if (percent != stop && *percent == PERCENT) {
        // Rule 1 drops the "{" before the "%" that ends the name.
        if (percent != special)
            hold(kept, output, special, 1);
        if (next_byte(percent, stop) != CLOSING_BRACE) {
            name_abandoned(*context.checks, state, false);
            release(kept, output);
            copy(output, percent, 1);
            forget_name(state);
            return percent + 1;
        }
        std::size_t readable = state.name_length < sizeof state.name ? sizeof state.name : 0;
        replacement value =
            resolve_kept(context.lookup, *context.checks, context.defaults, state.name, state.name_length, readable);
        if (value.reason == marker_reason::None && !kept.let_go) {
            kept.held_length = 0;
            copy(output, value.text, value.length);
        } else {
            release(kept, output);
            copy(output, percent, 2);
        }
        kept.held_length = 0;
        kept.let_go = false;
        forget_name(state);
        state.open = false;
        return percent + 2;
    }
    if (special == stop)
        return stop;
    if (*special == OPENING_BRACE) {
        gather_kept(state, kept, output, special, 1);
        return special + 1;
    }
    name_abandoned(*context.checks, state, true);
    release(kept, output);
    copy(output, special, 1);
    forget_name(state);
    state.open = false;
    return special + 1;
}

void scan_span(scan_state &state, expansion_context &context, const char *from, const char *stop, output_sink &output)
{
    kept_text &kept = *context.kept;
    while (from < stop) {
        if (!state.open) {
            const char *opener = find_opener(from, stop);
            const char *text_end = opener != nullptr ? opener : stop;
            copy(output, from, static_cast<std::size_t>(text_end - from));
            if (opener == nullptr)
                return;
            start_name(state, kept, output, opener, 2);
            from = opener + 2;
        } else if (!state.gathering) {
            const char *special = find_special(from, stop);
            copy(output, from, static_cast<std::size_t>(special - from));
            if (special == stop)
                return;
            if (*special == OPENING_BRACE && next_byte(special, stop) == PERCENT) {
                start_name(state, kept, output, special, 2);
                from = special + 2;
            } else if (*special == PERCENT) {
                start_name(state, kept, output, special, 1);
                from = special + 1;
            } else {
                state.open = *special == OPENING_BRACE;
                copy(output, special, 1);
                from = special + 1;
            }
        } else {
            from = scan_gathering(state, context, from, stop, output);
        }
    }
}

} // namespace

void expand_chunks_keeping(scan_state &state, expansion_context &context, const char *text, std::size_t length,
                           output_sink &output)
{
    assert(context.checks != nullptr && context.kept != nullptr);
    const char *end = text + length;
    while (text < end) {
        const void *nul = std::memchr(text, '\0', static_cast<std::size_t>(end - text));
        const char *span_end = nul != nullptr ? static_cast<const char *>(nul) : end;
        scan_span(state, context, text, span_end, output);
        if (nul == nullptr)
            return;
        // The NUL ends its chunk's text for the rules; the NUL and the rest
        // of its chunk are copied as written, after what a name being
        // gathered held, which can no longer be replaced.
        const void *line_end = std::memchr(span_end, '\n', static_cast<std::size_t>(end - span_end));
        const char *rest_end = line_end != nullptr ? static_cast<const char *>(line_end) + 1 : end;
        if (state.gathering && !context.kept->let_go) {
            copy(output, context.kept->held, context.kept->held_length);
            context.kept->held_length = 0;
            context.kept->let_go = true;
        }
        nul_kept(*context.checks, state, span_end, static_cast<std::size_t>(rest_end - span_end));
        copy(output, span_end, static_cast<std::size_t>(rest_end - span_end));
        text = rest_end;
    }
}

void finish_keeping(const scan_state &state, expansion_context &context, output_sink &output)
{
    if (state.gathering)
        release(*context.kept, output);
}
