// Runs the product's chunk loop over a template held in memory, with the
// delivery under the test's control: the read block size, the length of
// every read, where a read or a hand-on fails, and the output buffer size.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "front/pump.hpp"
#include "tests/reference/reference.hpp"

namespace reference {

struct delivery {
    // The pump's read buffer; at least LINE_BUF_SIZE.
    std::size_t block_size = 128 * 1024;
    // The longest each read may be, taken in turn and repeated; 0 (or an
    // empty list) lets a read fill what it is asked for.
    std::vector<std::size_t> read_lengths;
    // The output buffer that the scanner appends to.
    std::size_t sink_capacity = 4096;
    // The read that sees this many bytes delivered fails; -1 never.
    long fail_read_at_byte = -1;
    // The hand-on with this number (from 0) fails; -1 never.
    long fail_hand_on = -1;
    // A strict run, which records what it reports.
    bool strict = false;
    // The template can be read again: a strict run then scans it as a
    // plain run does, and again, exactly, when something was flagged.
    bool read_again = false;
    // A run with defaults ("{%NAME:-TEXT%}").
    bool defaults = false;
    // An empty value is used as empty text.
    bool empty_is_value = false;
    // Text that gets no value is copied as written.
    bool keep = false;
};

struct product_result {
    std::string output;
    pump_end end;
    // A strict run's report.
    strict_report report;
};

// Expands `text` with the product, answering lookups from `entries`.
product_result run_product(const std::string &text, const environment &entries, const delivery &how);

} // namespace reference
