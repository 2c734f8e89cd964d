// The placeholder scanner: one state machine over the text. The rules, in
// the order they apply to a character:
//   1. "{" followed by "%": the opener; the "{" is dropped and the "%" is
//      seen again as the next character.
//   2. "%" after an opener, not gathering: a name starts; the "%" is dropped.
//   3. "%" while gathering: followed by "}" the placeholder is complete and
//      its replacement is written; otherwise the name is abandoned. The "%"
//      is dropped either way.
//   4. "}": an unfinished name is abandoned; after an opener the "}" closes
//      it and is dropped, otherwise it is ordinary text.
//   5. Any other character while gathering joins the name.
//   6. Anything else is copied.
// A character's lookahead is the next byte of its chunk; the last byte of a
// chunk has none. Each state goes from one special byte to the next, so
// plain text is copied and names are gathered in whole runs, and a name
// that ends in the text at hand is looked up where it stands.
#include <cassert>
#include <cstring>
#if defined(__SSE2__) && !defined(ENVFILL_PORTABLE)
#define ENVFILL_SSE2 1
#include <emmintrin.h>
#endif

// Replaying placeholders keeps each value by its address: on POSIX
// systems a value stays where the environment's entry holds it for the
// whole run, where the Windows lookup copies each into one buffer.
#if defined(ENVFILL_SSE2) && !defined(_WIN32)
#define ENVFILL_REPLAY 1
#endif

#include "expand/checks.hpp"
#include "expand/environment.hpp"
#include "expand/expand.hpp"

namespace {

constexpr char OPENING_BRACE = '{';
constexpr char PERCENT = '%';
constexpr char CLOSING_BRACE = '}';

// The byte after `at`, or NUL when `at` is the last byte of the text.
char next_byte(const char *at, const char *stop)
{
    return at + 1 < stop ? at[1] : '\0';
}

// The first "{", "%" or "}" in [from, stop), or stop. Names and the text
// after an abandoned opener are short or long with no pattern a branch
// predictor could learn; testing sixteen bytes at once ends the search by
// one decision, not one per byte.
const char *find_special(const char *from, const char *stop)
{
#ifdef ENVFILL_SSE2
    const __m128i opening = _mm_set1_epi8(OPENING_BRACE);
    const __m128i percent = _mm_set1_epi8(PERCENT);
    const __m128i closing = _mm_set1_epi8(CLOSING_BRACE);
    for (; stop - from >= 16; from += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
        __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, opening), _mm_cmpeq_epi8(bytes, percent)),
                                    _mm_cmpeq_epi8(bytes, closing));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask != 0)
            return from + __builtin_ctz(mask);
    }
#endif
    while (from < stop && *from != OPENING_BRACE && *from != PERCENT && *from != CLOSING_BRACE)
        ++from;
    return from;
}

// The first `byte` in [from, stop), or nullptr. Between placeholders close
// together the next "{" is usually within sixteen bytes, and so is the next
// NUL or line end in lines that hold NULs: found here for less than a
// library call costs.
const char *find_byte(const char *from, const char *stop, char byte)
{
#ifdef ENVFILL_SSE2
    if (stop - from >= 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(byte))));
        if (mask != 0)
            return from + __builtin_ctz(mask);
        from += 16;
    }
#endif
    return static_cast<const char *>(std::memchr(from, byte, static_cast<std::size_t>(stop - from)));
}

void gather(scan_state &state, const char *text, std::size_t length)
{
    constexpr std::size_t name_room = NAME_BUF_SIZE - 1;
    if (state.name_length < name_room) {
        std::size_t kept = length < name_room - state.name_length ? length : name_room - state.name_length;
        copy_bytes(state.name + state.name_length, text, kept);
        state.name[state.name_length + kept] = '\0';
    }
    state.name_length += length;
}

void forget_name(scan_state &state)
{
    state.gathering = false;
    state.name[0] = '\0';
    state.name_length = 0;
}

// The first opener ("{" followed by "%") in [from, stop), or nullptr. After
// a "{" that opens nothing another often follows, as in code or in a run of
// braces: the bytes after it are looked at for an opener sixteen at once,
// before the next "{" is searched for.
const char *find_opener(const char *from, const char *stop)
{
    for (;;) {
        const char *brace = find_byte(from, stop, OPENING_BRACE);
        if (brace == nullptr || next_byte(brace, stop) == PERCENT)
            return brace;
        from = brace + 1;
#ifdef ENVFILL_SSE2
        // 17 bytes are readable at `from`: sixteen and their lookahead.
        // Sixteen bytes at a time while they hold braces; after sixteen
        // without one the library's search is faster.
        while (stop - from > 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
            __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 1));
            __m128i braces = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(OPENING_BRACE));
            auto openers = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(braces, _mm_cmpeq_epi8(after, _mm_set1_epi8(PERCENT)))));
            if (openers != 0)
                return from + __builtin_ctz(openers);
            from += 16;
            if (_mm_movemask_epi8(braces) == 0)
                break;
        }
#endif
    }
}

// How many bytes from `from` to the span's stop may be read: the rest of
// the text handed in, which holds whatever is copied from it.
std::size_t readable_from(const char *from, const char *stop)
{
    return static_cast<std::size_t>(stop - from);
}

#ifdef ENVFILL_REPLAY
// Tries of the cache between two looks at how often it hits; it is given up
// when fewer than a quarter of them did.
constexpr unsigned CACHE_TRIES_PER_LOOK = 64;
constexpr unsigned CACHE_HITS_TO_KEEP = CACHE_TRIES_PER_LOOK / 4;
constexpr std::size_t CACHED_NAME_MAX = 14;

// The key of a placeholder whose name starts at `name`: the sixteen bytes
// there, kept up to the "%}" that must end a name of 1 to 14 bytes without
// "{", "%" or "}", and zero after it. 0 when they hold no such name, or
// else the length of the name and its closer.
// Precondition: sixteen bytes at `name` may be read, all of them in the
// span, so that no lookahead passes its stop.
std::size_t cache_key_at(const char *name, std::uint64_t (&key)[2])
{
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(name));
    __m128i specials = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(OPENING_BRACE)),
                                                 _mm_cmpeq_epi8(bytes, _mm_set1_epi8(PERCENT))),
                                    _mm_cmpeq_epi8(bytes, _mm_set1_epi8(CLOSING_BRACE)));
    // Past sixteen bytes without one, the name is too long. The closer is
    // read as one little-endian word, as every SSE2 processor reads it.
    auto length = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(_mm_movemask_epi8(specials)) | 1U << 16));
    constexpr std::uint16_t closer = static_cast<std::uint8_t>(PERCENT) | static_cast<std::uint8_t>(CLOSING_BRACE) << 8;
    if (length - 1 >= CACHED_NAME_MAX || load_bytes<std::uint16_t>(name + length) != closer)
        return 0;
    __m128i positions = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m128i kept = _mm_cmplt_epi8(positions, _mm_set1_epi8(static_cast<char>(length + 2)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(key), _mm_and_si128(bytes, kept));
    return length + 2;
}

// Appends the replacement of the placeholder whose name starts at `name`
// if the cache holds it, and returns where the text after its closer
// begins; nullptr when it does not. Precondition: that of cache_key_at.
const char *replay_cached(scan_state &state, const char *name, output_sink &output)
{
    if (++state.cache_tries == CACHE_TRIES_PER_LOOK) {
        state.cache_off = state.cache_hits < CACHE_HITS_TO_KEEP;
        state.cache_tries = 0;
        state.cache_hits = 0;
    }
    std::uint64_t key[2];
    std::size_t length = cache_key_at(name, key);
    if (length == 0)
        return nullptr;
    // Which way holds it, found without a decision for each: in text full
    // of placeholders the name that comes next follows no pattern. The
    // ways' keys are compared four bytes at a time, and the answers (each
    // all ones or all zeros, which packing keeps as they are) packed into
    // one mask, four bits a way.
    static_assert(PLACEHOLDER_CACHE_WAYS == 4, "four ways pack into one mask");
    __m128i wanted = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    __m128i same[4];
    for (unsigned at = 0; at < 4; ++at)
        same[at] = _mm_cmpeq_epi32(wanted, _mm_loadu_si128(reinterpret_cast<const __m128i *>(state.cache[at].key)));
    auto words = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(same[0], same[1]), _mm_packs_epi32(same[2], same[3]))));
    unsigned holding = words & words >> 1 & words >> 2 & words >> 3 & 0x1111U;
    if (holding == 0)
        return nullptr;
    ++state.cache_hits;
    const cached_placeholder &way = state.cache[__builtin_ctz(holding) / 4];
    sink_append(output, way.text != nullptr ? way.text : way.marker, way.length, way.readable);
    return name + length;
}

// Keeps the replacement of the placeholder just completed, whose name
// starts at `name`, in the way used longest ago.
// Precondition: that of cache_key_at.
void cache_placeholder(scan_state &state, const char *name, const replacement &value)
{
    cached_placeholder &way = state.cache[state.cache_next];
    if (cache_key_at(name, way.key) == 0)
        return;
    static_assert(2 + CACHED_NAME_MAX + 2 <= sizeof way.marker, "a short name's marker fits its way");
    way.length = value.length;
    if (value.reason == marker_reason::None) {
        way.text = value.text;
        way.readable = value.readable;
    } else {
        way.text = nullptr;
        way.readable = sizeof way.marker;
        std::memcpy(way.marker, value.text, value.length);
    }
    state.cache_next = (state.cache_next + 1) % PLACEHOLDER_CACHE_WAYS;
}
#endif

// Text: copies up to the next opener. Rule 1 drops its "{" and rule 2 then
// drops its "%": the opener leads straight to Gathering, unless the
// placeholder it opens is one of those completed lately.
template <bool cached>
const char *scan_text(scan_state &state, const char *from, const char *stop, output_sink &output)
{
    const char *opener = find_opener(from, stop);
    const char *text_end = opener != nullptr ? opener : stop;
    sink_append(output, from, static_cast<std::size_t>(text_end - from), readable_from(from, stop));
    if (opener == nullptr)
        return stop;
#ifdef ENVFILL_REPLAY
    if constexpr (cached) {
        if (!state.cache_off && stop - opener >= 18) {
            const char *after = replay_cached(state, opener + 2, output);
            if (after != nullptr)
                return after;
        }
    }
#endif
    state.open = true;
    state.gathering = true;
    return opener + 2;
}

// Opened: copies ordinary text; "%" starts a name, "}" closes the opener.
const char *scan_opened(scan_state &state, const char *from, const char *stop, output_sink &output)
{
    const char *special = find_special(from, stop);
    sink_append(output, from, static_cast<std::size_t>(special - from), readable_from(from, stop));
    if (special == stop)
        return stop;
    switch (*special) {
    case OPENING_BRACE:
        if (next_byte(special, stop) != PERCENT) {
            sink_append(output, special, 1);
            return special + 1;
        }
        // Rule 1 drops the "{" and rule 2 then the "%": a name starts.
        state.gathering = true;
        return special + 2;
    case PERCENT:
        state.gathering = true;
        break;
    default:
        state.open = false;
        break;
    }
    return special + 1;
}

// The name of the next placeholder at or after `from`, which `length`
// then holds, or nullptr when the text to `stop` holds none: a name of 1 to
// 127 bytes without "{", "%" or "}" between an opener and a closer. Looking
// ahead only hints, and ignores the states and NUL bytes: a name taken
// wrongly costs one needless load.
const char *next_name_ahead(const char *from, const char *stop, std::size_t &length)
{
    for (;;) {
        const char *opener = find_opener(from, stop);
        if (opener == nullptr)
            return nullptr;
        const char *name = opener + 2;
        const char *end = find_special(name, stop);
        if (end == stop)
            return nullptr;
        length = static_cast<std::size_t>(end - name);
        if (*end == PERCENT && next_byte(end, stop) == CLOSING_BRACE && length > 0 && length < NAME_BUF_SIZE)
            return name;
        from = end;
    }
}

// Called as the scan reaches a placeholder whose name, or the part of it
// in this run, starts at `reached` (a name gathered across chunks is
// looked up in the state's copy, which is not in the run): the oldest
// placeholder ahead is the one reached, the next ones are found until
// LOOKAHEAD_DEPTH are ahead, their slots asked for, and the variable of the
// one just past half way (LOOKAHEAD_DEPTH / 2 + 1 on) asked for. When the
// scan has passed what was found (a placeholder the search ahead did not
// take as one), the search starts again from here. Kept out of the scan's own code: inlined there, it
// costs every placeholder of an ordinary run 3-4 % (dense text, names of
// 13-20 bytes) though that run never calls it.
[[gnu::noinline]] void look_ahead(placeholders_ahead &ahead, const environment &variables, const char *reached)
{
    if (reached >= ahead.cursor && reached < ahead.stop) {
        ahead.cursor = reached;
        ahead.count = 0;
    } else if (ahead.count > 0) {
        ahead.first = (ahead.first + 1) % LOOKAHEAD_DEPTH;
        --ahead.count;
    }
    while (ahead.count < LOOKAHEAD_DEPTH) {
        std::size_t length = 0;
        const char *found = next_name_ahead(ahead.cursor, ahead.stop, length);
        if (found == nullptr) {
            ahead.cursor = ahead.stop;
            break;
        }
        ahead.slots[(ahead.first + ahead.count++) % LOOKAHEAD_DEPTH] =
            ask_for_slot(variables, found, length, readable_from(found, ahead.stop));
        ahead.cursor = found + length + 2;
    }
    if (ahead.count > LOOKAHEAD_DEPTH / 2)
        ask_for_variable(variables, ahead.slots[(ahead.first + LOOKAHEAD_DEPTH / 2) % LOOKAHEAD_DEPTH]);
}

// The two ways a completed placeholder is resolved: by the lookup alone, or
// through the run's checks. The scanner is built once for each, so that a
// run without checks never pays for the choice; the runs with checks
// (strict, allow-listed, with defaults, listing) share one copy, and the
// one branch a placeholder that chooses among them costs them is one that
// goes the same way for the whole run.
using resolver = replacement (*)(expansion_context &context, const char *name, std::size_t name_length,
                                 std::size_t readable);

replacement resolve_by_lookup(expansion_context &context, const char *name, std::size_t name_length,
                              std::size_t readable)
{
    return resolve_placeholder(context.lookup, name, name_length, readable);
}

replacement resolve_through_checks(expansion_context &context, const char *name, std::size_t name_length,
                                   std::size_t readable)
{
    if (context.listener != nullptr)
        return listen_to_name(*context.listener, *context.checks, name, name_length);
    if (context.defaults)
        return resolve_defaulted(context.lookup, *context.checks, name, name_length, readable);
    return resolve_checked(context.lookup, *context.checks, name, name_length, readable);
}

// The checks also hear of every name abandoned and every NUL byte.
template <resolver resolve>
constexpr bool checked = resolve != resolve_by_lookup;

// A run that looks ahead does so as it reaches each placeholder; a checked
// run never does.
template <resolver resolve>
void look_ahead_of(scan_state &state, const expansion_context &context, const char *reached)
{
    if constexpr (!checked<resolve>) {
        if (state.ahead.stop != nullptr)
            look_ahead(state.ahead, *context.lookup.variables, reached);
    }
}

// Gathering: collects the name up to the "%" that ends it, which completes
// the placeholder when a "}" follows and abandons the name otherwise.
template <resolver resolve>
const char *scan_gathering(scan_state &state, expansion_context &context, const char *from, const char *stop,
                           output_sink &output)
{
    const char *special = find_special(from, stop);
    const char *percent = special;
    // Rule 1 drops the "{" of an opener inside a name: its "%" is what ends
    // the name.
    if (special != stop && *special == OPENING_BRACE && next_byte(special, stop) == PERCENT)
        percent = special + 1;
    if (percent != stop && *percent == PERCENT) {
        if (next_byte(percent, stop) != CLOSING_BRACE) {
            if constexpr (checked<resolve>) {
                gather(state, from, static_cast<std::size_t>(special - from));
                name_abandoned(*context.checks, state, false);
            }
            forget_name(state);
            return percent + 1;
        }
        // A name that lies whole in the text at hand is looked up there,
        // with the rest of the span readable after it.
        const char *name = from;
        auto name_length = static_cast<std::size_t>(special - from);
        std::size_t readable = readable_from(from, stop);
        if (state.name_length > 0) {
            gather(state, from, name_length);
            name = state.name;
            name_length = state.name_length;
            // The whole buffer may be read while it holds the whole name; of
            // a longer one, never looked up, only the kept part.
            readable = name_length < sizeof state.name ? sizeof state.name : 0;
        }
        look_ahead_of<resolve>(state, context, from);
        replacement value = resolve(context, name, name_length, readable);
        // The lookup states how much of its replacement may be read.
        sink_append(output, value.text, value.length, value.readable);
#ifdef ENVFILL_REPLAY
        // A checked run records every placeholder: it is never replayed.
        if constexpr (!checked<resolve>) {
            if (!state.cache_off && name == from && special == percent && readable >= 16)
                cache_placeholder(state, name, value);
        }
#endif
        // The "}" then closes the opener (rule 4): back to Text.
        forget_name(state);
        state.open = false;
        return percent + 2;
    }
    gather(state, from, static_cast<std::size_t>(special - from));
    if (special == stop)
        return stop;
    if (*special == OPENING_BRACE) {
        gather(state, special, 1);
        return special + 1;
    }
    // A "}" abandons the name and closes the opener.
    if constexpr (checked<resolve>)
        name_abandoned(*context.checks, state, true);
    forget_name(state);
    state.open = false;
    return special + 1;
}

// After an opener, "{%" followed by "{" changes nothing but the gathering
// flag: the "{" is dropped, and the "%" starts a name in Opened and abandons
// the name in Gathering, its lookahead being a "{", not a "}". Eight such
// pairs leave the flag as it was, with the name empty. A run of openers is
// the costliest text there is for the rules, and is crossed here sixteen
// bytes at a time.
const char *cross_openers(scan_state &state, const char *from, const char *stop)
{
    static constexpr char eight_openers[] = "{%{%{%{%{%{%{%{%";
    const char *start = from;
    while (stop - from > 16 && std::memcmp(from, eight_openers, 16) == 0 && from[16] == OPENING_BRACE)
        from += 16;
    if (from != start && state.gathering) {
        forget_name(state);
        state.gathering = true;
    }
    return from;
}

// Scans [from, stop): text without NUL bytes, in which no lookahead may
// pass stop.
template <resolver resolve>
void scan_span(scan_state &state, expansion_context &context, const char *from, const char *stop, output_sink &output)
{
    while (from < stop) {
        // A checked run sees each name that the openers abandon.
        if (!checked<resolve> && state.open && *from == OPENING_BRACE) {
            from = cross_openers(state, from, stop);
            if (from == stop)
                break;
        }
        if (!state.open)
            from = scan_text<!checked<resolve>>(state, from, stop, output);
        else if (!state.gathering)
            from = scan_opened(state, from, stop, output);
        else
            from = scan_gathering<resolve>(state, context, from, stop, output);
    }
}

#ifndef NDEBUG
// The caller's claim: no chunk of the run but the last lacks its line end,
// so no line before the run's end is longer than a chunk.
bool is_run_of_whole_chunks(const char *text, std::size_t length)
{
    constexpr std::size_t chunk_length_max = LINE_BUF_SIZE - 1;
    const char *end = text + length;
    while (static_cast<std::size_t>(end - text) > chunk_length_max) {
        const void *line_end = std::memchr(text, '\n', chunk_length_max);
        if (line_end == nullptr)
            return false;
        text = static_cast<const char *>(line_end) + 1;
    }
    return true;
}
#endif

#ifdef ENVFILL_SSE2
// Where each NUL, line end and "{" lies in 64 bytes, a bit for each byte.
struct byte_masks {
    std::uint64_t nuls;
    std::uint64_t line_ends;
    std::uint64_t braces;
};

std::uint64_t mask_of(const __m128i (&bytes)[4], __m128i byte)
{
    std::uint64_t mask = 0;
    for (unsigned quarter = 0; quarter < 4; ++quarter)
        mask |=
            static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes[quarter], byte))))
            << (16 * quarter);
    return mask;
}

// Precondition: 64 bytes at `from` may be read.
byte_masks masks_of(const char *from)
{
    const __m128i bytes[4] = {_mm_loadu_si128(reinterpret_cast<const __m128i *>(from)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 16)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 32)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 48))};
    return {mask_of(bytes, _mm_setzero_si128()), mask_of(bytes, _mm_set1_epi8('\n')),
            mask_of(bytes, _mm_set1_epi8(OPENING_BRACE))};
}

// How many bits of `kept` are set from bit `from` on, up to the first
// that is not: the length of a run of kept text. Precondition: bit `from`
// is set.
unsigned run_length(std::uint64_t kept, unsigned from)
{
    assert((kept >> from & 1) != 0);
    std::uint64_t past = ~kept >> from;
    return past != 0 ? static_cast<unsigned>(__builtin_ctzll(past)) : 64 - from;
}

// Text with a NUL on every line: of 64 bytes, every whole line is taken
// at once from their masks. A NUL drops the rest of its line, its line end
// included, so the bytes dropped are those from a line's first NUL to its
// line end: found for all lines together by one addition, whose carry runs
// from each NUL through the bytes after it and stops where a line begins.
// What is left, the runs of kept text, is scanned (or, without a "{"
// outside a placeholder, copied) run by run, where searching for each NUL
// and then for its line end, one waiting on the other, would cost several
// times as much. Returns where the scan goes on: `text` itself when the
// whole lines of the 64 bytes hold no NUL.
// Precondition: 64 bytes at `text` may be read, all of them before `end`,
// and `text` is not inside a line that a NUL has cut short. Only the
// default run comes here: it reports no NUL to the checks.
template <resolver resolve>
const char *scan_short_nul_lines(scan_state &state, expansion_context &context, const char *text, const char *end,
                                 output_sink &output)
{
    static_assert(!checked<resolve>, "a checked run hears of every NUL");
    assert(end - text >= 64);
    byte_masks masks = masks_of(text);
    if (masks.line_ends == 0)
        return text;
    auto last = static_cast<unsigned>(63 - __builtin_clzll(masks.line_ends));
    std::uint64_t whole = ~std::uint64_t{0} >> (63 - last);
    std::uint64_t nuls = masks.nuls & whole;
    if (nuls == 0)
        return text;
    std::uint64_t line_starts = (masks.line_ends << 1) & ~nuls;
    std::uint64_t carried = ~line_starts;
    std::uint64_t kept = ~((((carried + nuls) ^ carried) & ~line_starts) | nuls) & whole;
    std::uint64_t starts = kept & ~(kept << 1);
    // Without a "{" outside a placeholder the kept text is copied, each
    // run in one or two fixed moves, with the sink's length kept here
    // until the last: what the sink holds does not wait on how much it
    // held before each run.
    constexpr std::size_t room = 128;
    if (!state.open && (masks.braces & kept) == 0 && end - text >= static_cast<std::ptrdiff_t>(room) &&
        output.capacity - output.length >= room && !output.failed) {
        char *out = output.buffer + output.length;
        for (; starts != 0; starts &= starts - 1) {
            auto from = static_cast<unsigned>(__builtin_ctzll(starts));
            unsigned length = run_length(kept, from);
            std::memcpy(out, text + from, 16);
            if (length > 16)
                std::memcpy(out + 16, text + from + 16, 48);
            out += length;
        }
        output.length = static_cast<std::size_t>(out - output.buffer);
        return text + last + 1;
    }
    for (; starts != 0; starts &= starts - 1) {
        auto from = static_cast<unsigned>(__builtin_ctzll(starts));
        unsigned length = run_length(kept, from);
        scan_span<resolve>(state, context, text + from, text + from + length, output);
    }
    return text + last + 1;
}
#endif

template <resolver resolve>
void scan_whole_run(scan_state &state, expansion_context &context, const char *text, const char *end,
                    output_sink &output)
{
    while (text < end) {
#ifdef ENVFILL_SSE2
        // Only the default run takes NUL lines so: each mode's scanner is a
        // copy of its own, and the binary holds them all.
        if constexpr (!checked<resolve>) {
            if (end - text >= 64) {
                const char *after = scan_short_nul_lines<resolve>(state, context, text, end, output);
                if (after != text) {
                    text = after;
                    continue;
                }
            }
        }
#endif
        const char *nul = find_byte(text, end, '\0');
        scan_span<resolve>(state, context, text, nul != nullptr ? nul : end, output);
        if (nul == nullptr)
            return;
        if constexpr (checked<resolve>)
            nul_dropped(*context.checks);
        // The NUL ends its chunk's text; the next chunk starts after the
        // chunk's line end, if it has one.
        const char *line_end = find_byte(nul, end, '\n');
        text = line_end != nullptr ? line_end + 1 : end;
    }
}

template <resolver resolve>
void scan_run(scan_state &state, expansion_context &context, const char *text, std::size_t length, output_sink &output)
{
    assert(is_run_of_whole_chunks(text, length));
    const char *end = text + length;
    if constexpr (!checked<resolve>) {
        if (variables_in_far_memory(*context.lookup.variables))
            state.ahead = {text, end, {}, 0, 0};
    }
    scan_whole_run<resolve>(state, context, text, end, output);
    // What was found ahead lies in this run's text.
    state.ahead.cursor = nullptr;
    state.ahead.stop = nullptr;
}

} // namespace

void expand_chunks(scan_state &state, expansion_context &context, const char *text, std::size_t length,
                   output_sink &output)
{
    scan_run<resolve_by_lookup>(state, context, text, length, output);
}

void expand_chunks_checked(scan_state &state, expansion_context &context, const char *text, std::size_t length,
                           output_sink &output)
{
    assert(context.checks != nullptr);
    scan_run<resolve_through_checks>(state, context, text, length, output);
}
