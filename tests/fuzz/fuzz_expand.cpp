// Fuzz target: arbitrary bytes become a way of delivering a template, a
// small environment and the template itself; the product's chunk loop and
// scanner must give exactly what the byte-at-a-time reference gives, and
// must fail a read or a hand-on without losing or inventing output.
//
// The input, read front to back (missing bytes count as 0):
//   1 byte   read block size, from BLOCK_SIZES
//   1 byte   output buffer size, from SINK_CAPACITIES
//   1 byte   mode: 0-5 plain, run once as it is and twice strict (whose
//            report must be the reference's), read once and read again,
//            3-5 of them with defaults ("{%NAME:-TEXT%}"), 2 and 5
//            keeping text as written; 6 a read fails at the byte
//            given by the next 2 bytes; 7 the hand-on given by the next
//            byte fails
//   1 byte   number of read lengths (0-4), then 2 bytes for each: the
//            longest that read may be (0: as much as asked)
//   1 byte   number of variables (0-4), then for each: 1 byte name length
//            (254 and 255 give names of 127 and 128 "L"), the name, 1 byte
//            value selector (below 240: that many bytes modulo 32 follow;
//            from 240: a long value of VALUE_LENGTHS)
//   the rest the template.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/reference/drive.hpp"
#include "tests/reference/reference.hpp"

namespace {

const std::size_t BLOCK_SIZES[] = {2048, 2049, 2050, 2100, 3000, 4095, 4096, 4097, 6143, 8192, 16384, 131072};
const std::size_t SINK_CAPACITIES[] = {1, 2, 3, 5, 64, 127, 128, 259, 260, 1000, 4096, 4097};
const std::size_t VALUE_LENGTHS[] = {0, 1, 127, 128, 258, 259, 260, 261, 300, 1000, 2047, 2048, 4095, 4096, 259, 260};

struct input_reader {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t position;
};

unsigned take_byte(input_reader &input)
{
    return input.position < input.size ? input.data[input.position++] : 0;
}

unsigned take_pair(input_reader &input)
{
    unsigned high = take_byte(input);
    return high << 8 | take_byte(input);
}

// Bytes for a name or a value; a NUL cannot be in an environment entry.
std::string take_text(input_reader &input, std::size_t length)
{
    std::string text;
    for (std::size_t i = 0; i < length && input.position < input.size; ++i) {
        char byte = static_cast<char>(input.data[input.position++]);
        text += byte == '\0' ? 'N' : byte;
    }
    return text;
}

std::string take_name(input_reader &input)
{
    unsigned length = take_byte(input);
    if (length == 254)
        return std::string(127, 'L');
    if (length == 255)
        return std::string(128, 'L');
    return take_text(input, length % 8);
}

std::string take_value(input_reader &input)
{
    unsigned selector = take_byte(input);
    if (selector < 240)
        return take_text(input, selector % 32);
    std::size_t length = VALUE_LENGTHS[selector - 240];
    return std::string(length, static_cast<char>('a' + selector % 26));
}

[[noreturn]] void report_difference(const char *what, const std::string &expected, const std::string &actual)
{
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at])
        ++at;
    std::fprintf(stderr, "%s: expected %zu bytes, got %zu; first difference at byte %zu\n", what, expected.size(),
                 actual.size(), at);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    input_reader input{data, size, 0};
    reference::delivery how;
    how.block_size = BLOCK_SIZES[take_byte(input) % (sizeof BLOCK_SIZES / sizeof BLOCK_SIZES[0])];
    how.sink_capacity = SINK_CAPACITIES[take_byte(input) % (sizeof SINK_CAPACITIES / sizeof SINK_CAPACITIES[0])];
    unsigned mode = take_byte(input) % 8;
    unsigned fail_point = mode == 6 ? take_pair(input) : mode == 7 ? take_byte(input) % 8 : 0;
    for (unsigned reads = take_byte(input) % 5; reads > 0; --reads)
        how.read_lengths.push_back(take_pair(input) % 4200);
    reference::environment entries;
    for (unsigned variables = take_byte(input) % 5; variables > 0; --variables) {
        std::string name = take_name(input);
        entries.push_back(name + "=" + take_value(input));
    }
    std::string text(reinterpret_cast<const char *>(data + input.position), size - input.position);

    if (mode == 6) {
        std::size_t fail_at = text.empty() ? 0 : fail_point % (text.size() + 1);
        how.fail_read_at_byte = static_cast<long>(fail_at);
        reference::product_result result = reference::run_product(text, entries, how);
        if (result.end != pump_end::ReadFailed)
            report_difference("a failed read was not reported", "", "");
        std::string expected = reference::expand_whole_chunks_before(text, fail_at, entries);
        if (result.output != expected)
            report_difference("output before a failed read", expected, result.output);
        return 0;
    }

    reference::rules rules;
    rules.defaults = how.defaults = mode >= 3 && mode < 6;
    rules.keep = how.keep = mode == 2 || mode == 5;
    std::string expected = reference::expand(text, entries, rules);
    if (mode < 6) {
        how.strict = true;
        // Read once, exactly, and read again when the first reading flags
        // something.
        for (bool again : {false, true}) {
            how.read_again = again;
            reference::product_result strict = reference::run_product(text, entries, how);
            if (strict.end != pump_end::Finished || strict.output != expected)
                report_difference("strict expansion", expected, strict.output);
            if (!(strict.report == reference::report_strictly(text, entries, rules)))
                report_difference("strict report", "", "");
        }
        how.strict = false;
        how.read_again = false;
    }
    if (mode == 7)
        how.fail_hand_on = static_cast<long>(fail_point);
    reference::product_result result = reference::run_product(text, entries, how);
    if (result.end == pump_end::Finished) {
        if (result.output != expected)
            report_difference("expansion", expected, result.output);
    } else if (mode == 7 && result.end == pump_end::WriteFailed) {
        if (expected.compare(0, result.output.size(), result.output) != 0 || result.output.size() > expected.size())
            report_difference("output before a failed hand-on", expected, result.output);
    } else {
        report_difference("the run failed without a fault", expected, result.output);
    }
    return 0;
}
