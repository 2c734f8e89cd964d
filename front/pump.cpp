// The chunk loop. A chunk ends after its first line end or after 2047
// characters; the scanner may take many whole chunks at once as long as
// all of them but the last end with a line end, so each block read is
// handed to it in a few large runs, and only a chunk that the block cuts
// short waits for the next read. The exact scan of a strict run takes the
// lines before the next "{" or NUL as the default run does, many chunks at
// once (they can hold no gap), and every other chunk one at a time, so
// that the line each chunk is on, and what its carving does to the
// placeholders, are known.
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "expand/missing_record.hpp"
#include "files/files.hpp"
#include "front/pump.hpp"

namespace {

constexpr std::size_t CHUNK_LENGTH_MAX = LINE_BUF_SIZE - 1;

// What the loop feeds: the scan's state, the scanner's entry and context,
// and the sink the expansion goes to.
struct feed {
    scan_state &state;
    chunk_expander expand;
    expansion_context &context;
    output_sink &output;
};

void scan(feed &into, const char *text, std::size_t length)
{
    into.expand(into.state, into.context, text, length, into.output);
}

const char *find_last_line_end(const char *text, std::size_t length)
{
#ifdef __GLIBC__
    return static_cast<const char *>(memrchr(text, '\n', length));
#else
    for (std::size_t i = length; i > 0; --i)
        if (ends_line(text[i - 1]))
            return text + i - 1;
    return nullptr;
#endif
}

// The end of the run of whole chunks that starts at `from`: it goes on
// while the chunks end with line ends, and a chunk of 2047 characters
// without one ends it. An unfinished chunk at `stop` is left out.
const char *end_of_run(const char *from, const char *stop)
{
    for (;;) {
        std::size_t window = static_cast<std::size_t>(stop - from);
        if (window > CHUNK_LENGTH_MAX)
            window = CHUNK_LENGTH_MAX;
        // Every chunk up to the last line end of the next 2047 characters
        // ends with a line end.
        const char *line_end = find_last_line_end(from, window);
        if (line_end != nullptr)
            from = line_end + 1;
        else
            return window == CHUNK_LENGTH_MAX ? from + window : from;
    }
}

// Scans every whole chunk in [from, stop) and returns where the unfinished
// one begins. `cut_flagged` is set when a chunk cut at 2047 characters
// ends with a byte that may have begun an opener or a closer across the
// cut.
const char *scan_whole_chunks(feed &into, const char *from, const char *stop, bool &cut_flagged)
{
    for (;;) {
        const char *run_end = end_of_run(from, stop);
        if (run_end == from)
            return from;
        // end_of_run ends the run at its last chunk without a line end.
        scan(into, from, static_cast<std::size_t>(run_end - from));
        if (!ends_line(run_end[-1]) && cut_may_hide_gap(run_end[-1]))
            cut_flagged = true;
        from = run_end;
    }
}

// Scans one chunk exactly and records the gaps that only its carving
// shows. `next` is the byte after a chunk `cut` at 2047 characters. After
// a NUL byte the chunk's last byte went unseen, and the NUL is the gap.
void scan_strict_chunk(feed &into, const char *chunk, std::size_t length, bool cut, char next, missing_record &record)
{
    scan(into, chunk, length);
    const scan_state &state = into.state;
    char last = length > 0 ? chunk[length - 1] : '\0';
    if (cut && !record.place.nul_dropped) {
        switch (gap_at_cut(state, last, next)) {
        case cut_gap::OpenerSplit:
            record_gap(record, record.place.line, gap_kind::OpenerSplit, state.gathering ? state.name : "",
                       state.gathering ? state.name_length : 0);
            break;
        case cut_gap::CloserSplit:
            mark_closer_split(record);
            break;
        case cut_gap::None:
            break;
        }
    }
    chunk_scanned(record.place, state.gathering, ends_line(last));
}

// The first NUL in [from, stop), or stop. `found` keeps the answer of the
// last search, used again while it lies ahead, so that no byte of a block
// is searched twice; so does the search for the next "{".
const char *next_nul(const char *&found, const char *from, const char *stop)
{
    if (found == nullptr || found < from) {
        const void *at = std::memchr(from, '\0', static_cast<std::size_t>(stop - from));
        found = at != nullptr ? static_cast<const char *>(at) : stop;
    }
    return found;
}

const char *next_placeholder_start(const char *&found, const char *from, const char *stop)
{
    if (found == nullptr || found < from)
        found = find_placeholder_start(from, stop);
    return found;
}

// Outside a placeholder, whole lines before the next "{" and the next NUL
// byte make no gap and leave the state as it is: they are scanned as the
// default run scans them, many chunks at once, and only their line ends are
// counted. Returns where the first line that may hold a placeholder or a
// NUL begins.
const char *skip_plain_lines(feed &into, const char *from, const char *limit, missing_record &record)
{
    assert(!into.state.open && from <= limit);
    const char *last_line_end = find_last_line_end(from, static_cast<std::size_t>(limit - from));
    if (last_line_end == nullptr)
        return from;
    const char *plain_end = last_line_end + 1;
    bool no_cut = false;
    scan_whole_chunks(into, from, plain_end, no_cut);
    record.place.line += count_line_ends(from, static_cast<std::size_t>(plain_end - from));
    return plain_end;
}

// Scans every whole chunk in [from, stop) exactly, one at a time, and
// returns where the unfinished one begins; a chunk cut at 2047 characters
// is whole once the byte after it has been read.
const char *scan_chunks_strictly(feed &into, const char *from, const char *stop, missing_record &record)
{
    const char *brace = nullptr;
    const char *nul = nullptr;
    for (;;) {
        if (!into.state.open) {
            const char *limit = std::min(next_placeholder_start(brace, from, stop), next_nul(nul, from, stop));
            from = skip_plain_lines(into, from, limit, record);
        }
        std::size_t window = static_cast<std::size_t>(stop - from);
        if (window > CHUNK_LENGTH_MAX)
            window = CHUNK_LENGTH_MAX;
        const auto *line_end = static_cast<const char *>(std::memchr(from, '\n', window));
        if (line_end != nullptr) {
            auto length = static_cast<std::size_t>(line_end + 1 - from);
            scan_strict_chunk(into, from, length, false, '\0', record);
            from += length;
        } else if (window == CHUNK_LENGTH_MAX && from + window < stop) {
            scan_strict_chunk(into, from, window, true, from[window], record);
            from += window;
        } else {
            return from;
        }
    }
}

// The last chunk of an exact scan, and a name still being gathered after
// it.
void finish_strictly(feed &into, const char *chunk, std::size_t length, missing_record &record)
{
    if (length > 0)
        scan_strict_chunk(into, chunk, length, false, '\0', record);
    if (into.state.gathering)
        record_gap(record, record.place.name_line, gap_kind::OpenAtEnd, into.state.name, into.state.name_length);
}

// One reading of the whole template. With `exact`, a chunk at a time into
// that record; otherwise in whole runs, and `cut_flagged` tells whether a
// cut may have hidden a gap.
pump_end read_through(feed &into, template_reader &reader, char *block, std::size_t block_size, bool input_may_wait,
                      missing_record *exact, bool &cut_flagged)
{
    output_sink &output = into.output;
    // The bytes read but not scanned yet, an unfinished chunk, are
    // block[start, filled).
    std::size_t start = 0;
    std::size_t filled = 0;
    for (;;) {
        // From a file the output goes out as the sink fills: whole sinks
        // written at offsets that are multiples of the sink's size cost a
        // file system far less than writes that end wherever a block did.
        if (input_may_wait && !sink_flush(output))
            return pump_end::WriteFailed;
        if (block_size - filled < LINE_BUF_SIZE) {
            std::memmove(block, block + start, filled - start);
            filled -= start;
            start = 0;
        }
        long got = reader.read(reader.context, block + filled, block_size - filled);
        if (got < 0) {
            // The expansion of every whole chunk read so far is output
            // that the run has made, failed read or not.
            sink_flush(output);
            return pump_end::ReadFailed;
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
        const char *unfinished = exact != nullptr ? scan_chunks_strictly(into, block + start, block + filled, *exact)
                                                  : scan_whole_chunks(into, block + start, block + filled, cut_flagged);
        start = static_cast<std::size_t>(unfinished - block);
        if (start == filled)
            start = filled = 0;
        if (output.failed)
            return pump_end::WriteFailed;
    }
    // At end of input the unfinished chunk is the last one, and alone.
    if (exact != nullptr)
        finish_strictly(into, block + start, filled - start, *exact);
    else
        scan(into, block + start, filled - start);
    return sink_flush(output) ? pump_end::Finished : pump_end::WriteFailed;
}

bool drop_output(output_sink &sink)
{
    sink.length = 0;
    return true;
}

// Reads the template again and scans it exactly into `record`, emptied
// first; the expansion, made already, is dropped.
pump_end rescan_exactly(chunk_expander expand, expansion_context &context, template_reader &reader, char *block,
                        std::size_t block_size, missing_record &record)
{
    switch (reader.again(reader.context)) {
    case reread::Started:
        break;
    case reread::Failed:
        return pump_end::ReadFailed;
    case reread::Changed:
        return pump_end::TemplateChanged;
    }
    clear_missing(record);
    scan_state state{};
    char dropped[4096];
    output_sink nowhere{dropped, sizeof dropped, 0, drop_output, nullptr, false};
    feed into{state, expand, context, nowhere};
    bool no_cut = false;
    pump_end end = read_through(into, reader, block, block_size, false, &record, no_cut);
    if (end == pump_end::Finished && !reader.unchanged(reader.context))
        return pump_end::TemplateChanged;
    return end;
}

} // namespace

pump_end pump_template(scan_state &state, chunk_expander expand, expansion_context &context, template_reader &reader,
                       output_sink &output, char *block, std::size_t block_size, bool input_may_wait,
                       missing_record *strict)
{
    assert((reader.again == nullptr) == (reader.unchanged == nullptr));
    feed into{state, expand, context, output};
    bool exact_now = strict != nullptr && reader.again == nullptr;
    bool cut_flagged = false;
    pump_end end =
        read_through(into, reader, block, block_size, input_may_wait, exact_now ? strict : nullptr, cut_flagged);
    if (end != pump_end::Finished || strict == nullptr || exact_now)
        return end;
    // The checks recorded every missing name and NUL byte, without lines.
    if (!cut_flagged && !state.gathering && !any_missing(*strict))
        return end;
    return rescan_exactly(expand, context, reader, block, block_size, *strict);
}

long read_keeping_error(int descriptor, char *buffer, std::size_t size, int &error)
{
    long got = read_some(descriptor, buffer, size);
    if (got < 0)
        error = errno;
    return got;
}
