// The chunk loop. A chunk ends after its first line end or after 2047
// characters; the scanner may take many whole chunks at once as long as
// all of them but the last end with a line end, so each block read is
// handed to it in a few large runs, and only a chunk that the block cuts
// short waits for the next read. A strict run is fed one chunk at a time,
// so that the line each chunk is on, and what its carving does to the
// placeholders, are known.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "expand/missing_record.hpp"
#include "front/pump.hpp"

namespace {

constexpr std::size_t CHUNK_LENGTH_MAX = LINE_BUF_SIZE - 1;

const char *find_last_line_end(const char *text, std::size_t length)
{
#ifdef __GLIBC__
    return static_cast<const char *>(memrchr(text, '\n', length));
#else
    for (std::size_t i = length; i > 0; --i)
        if (text[i - 1] == '\n')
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

std::size_t count_line_ends(const char *text, std::size_t length)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < length; ++i)
        count += text[i] == '\n' ? 1 : 0;
    return count;
}

// Scans every whole chunk in [from, stop) and returns where the unfinished
// one begins.
const char *scan_whole_chunks(scan_state &state, chunk_expander expand, expansion_context &context, const char *from,
                              const char *stop, output_sink &output)
{
    for (;;) {
        const char *run_end = end_of_run(from, stop);
        if (run_end == from)
            return from;
        // end_of_run ends the run at its last chunk without a line end.
        expand(state, context, from, static_cast<std::size_t>(run_end - from), output);
        from = run_end;
    }
}

// Scans one chunk of a strict run and records the gaps that only its
// carving shows. `next` is the byte after a chunk `cut` at 2047
// characters: an opener or closer whose two bytes lie on both sides of the
// cut was not seen as one. After a NUL byte the chunk's last byte went
// unseen, and the NUL is the gap.
void scan_strict_chunk(scan_state &state, chunk_expander expand, expansion_context &context, const char *chunk,
                       std::size_t length, bool cut, char next, output_sink &output, missing_record &record)
{
    expand(state, context, chunk, length, output);
    char last = length > 0 ? chunk[length - 1] : '\0';
    if (cut && !record.place.nul_dropped) {
        if (last == '{' && next == '%')
            record_gap(record, record.place.line, gap_kind::OpenerSplit, state.gathering ? state.name : "",
                       state.gathering ? state.name_length : 0);
        // Opened after a final "%": that "%" abandoned a name.
        else if (last == '%' && next == '}' && state.open && !state.gathering)
            mark_closer_split(record);
    }
    chunk_scanned(record.place, state.gathering, last == '\n');
}

// The first `byte` in [from, stop), or stop. `found` keeps the answer of
// the last search, used again while it lies ahead, so that no byte of a
// block is searched twice.
const char *next_of(char byte, const char *&found, const char *from, const char *stop)
{
    if (found == nullptr || found < from) {
        const void *at = std::memchr(from, byte, static_cast<std::size_t>(stop - from));
        found = at != nullptr ? static_cast<const char *>(at) : stop;
    }
    return found;
}

// Outside a placeholder, whole lines before the next "{" and the next NUL
// byte make no gap and leave the state as it is: they are scanned as the
// default run scans them, many chunks at once, and only their line ends are
// counted. Feeding ordinary text a line at a time would cost a strict run
// about two thirds more on a template of ordinary lines. Returns where the
// first line that may hold a placeholder or a NUL begins.
const char *skip_plain_lines(scan_state &state, chunk_expander expand, expansion_context &context, const char *from,
                             const char *limit, output_sink &output, missing_record &record)
{
    assert(!state.open && from <= limit);
    const char *last_line_end = find_last_line_end(from, static_cast<std::size_t>(limit - from));
    if (last_line_end == nullptr)
        return from;
    const char *plain_end = last_line_end + 1;
    scan_whole_chunks(state, expand, context, from, plain_end, output);
    record.place.line += count_line_ends(from, static_cast<std::size_t>(plain_end - from));
    return plain_end;
}

// Scans every whole chunk in [from, stop) one at a time and returns where
// the unfinished one begins; a chunk cut at 2047 characters is whole once
// the byte after it has been read.
const char *scan_chunks_strictly(scan_state &state, chunk_expander expand, expansion_context &context, const char *from,
                                 const char *stop, output_sink &output, missing_record &record)
{
    const char *brace = nullptr;
    const char *nul = nullptr;
    for (;;) {
        if (!state.open) {
            const char *limit = std::min(next_of('{', brace, from, stop), next_of('\0', nul, from, stop));
            from = skip_plain_lines(state, expand, context, from, limit, output, record);
        }
        std::size_t window = static_cast<std::size_t>(stop - from);
        if (window > CHUNK_LENGTH_MAX)
            window = CHUNK_LENGTH_MAX;
        const auto *line_end = static_cast<const char *>(std::memchr(from, '\n', window));
        if (line_end != nullptr) {
            auto length = static_cast<std::size_t>(line_end + 1 - from);
            scan_strict_chunk(state, expand, context, from, length, false, '\0', output, record);
            from += length;
        } else if (window == CHUNK_LENGTH_MAX && from + window < stop) {
            scan_strict_chunk(state, expand, context, from, window, true, from[window], output, record);
            from += window;
        } else {
            return from;
        }
    }
}

// The last chunk of a strict run, and a name still being gathered after it.
void finish_strictly(scan_state &state, chunk_expander expand, expansion_context &context, const char *chunk,
                     std::size_t length, output_sink &output, missing_record &record)
{
    if (length > 0)
        scan_strict_chunk(state, expand, context, chunk, length, false, '\0', output, record);
    if (state.gathering)
        record_gap(record, record.place.name_line, gap_kind::OpenAtEnd, state.name, state.name_length);
}

} // namespace

pump_end pump_template(scan_state &state, chunk_expander expand, expansion_context &context, template_reader &reader,
                       output_sink &output, char *block, std::size_t block_size, bool input_may_wait,
                       missing_record *strict)
{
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
        const char *unfinished =
            strict != nullptr
                ? scan_chunks_strictly(state, expand, context, block + start, block + filled, output, *strict)
                : scan_whole_chunks(state, expand, context, block + start, block + filled, output);
        start = static_cast<std::size_t>(unfinished - block);
        if (start == filled)
            start = filled = 0;
        if (output.failed)
            return pump_end::WriteFailed;
    }
    // At end of input the unfinished chunk is the last one, and alone.
    if (strict != nullptr)
        finish_strictly(state, expand, context, block + start, filled - start, output, *strict);
    else
        expand(state, context, block + start, filled - start, output);
    return sink_flush(output) ? pump_end::Finished : pump_end::WriteFailed;
}
