// What the tests and the benchmarks build the expansion from: environments
// of chosen entries, sinks that keep (or drop) what is handed on, and
// readers that serve a string in reads of chosen lengths.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "expand/environment.hpp"
#include "expand/expand.hpp"
#include "front/pump.hpp"

// `piece` written `count` times: long lines and long names for the tables.
inline std::string repeat_text(const std::string &piece, std::size_t count)
{
    std::string result;
    for (std::size_t i = 0; i < count; ++i)
        result += piece;
    return result;
}

// Lookups answer from `entries`, "NAME=value" strings, for as long as this
// lives; `context` resolves placeholders from them, without checks.
struct test_environment {
    std::vector<std::string> entries;
    std::vector<const char *> pointers;
    environment variables;
    expansion_context context{{&variables, {}, VALUE_MAX_DEFAULT, false}, nullptr, false, nullptr, nullptr};

    explicit test_environment(std::vector<std::string> list) : entries(std::move(list))
    {
        for (const std::string &entry : entries)
            pointers.push_back(entry.c_str());
        pointers.push_back(nullptr);
        load_environment(variables, pointers.data());
    }
    ~test_environment()
    {
        unload_environment(variables);
    }
    test_environment(const test_environment &) = delete;
    test_environment &operator=(const test_environment &) = delete;
};

// A sink whose buffer has exactly `capacity` bytes, so that AddressSanitizer
// sees any write past it. What is handed on is kept in `written` (or
// dropped when `keep` is false); the hand-on numbered `fail_at_hand_on`
// (from 0) fails.
struct string_sink {
    std::vector<char> buffer;
    std::string written;
    bool keep = true;
    long fail_at_hand_on = -1;
    long hand_ons = 0;
    output_sink sink;

    explicit string_sink(std::size_t capacity = 64)
        : buffer(capacity), sink{buffer.data(), buffer.size(), 0, hand_on, this, false}
    {
    }
    string_sink(const string_sink &) = delete;
    string_sink &operator=(const string_sink &) = delete;

    static bool hand_on(output_sink &sink)
    {
        auto &self = *static_cast<string_sink *>(sink.context);
        if (self.hand_ons++ == self.fail_at_hand_on)
            return false;
        if (self.keep)
            self.written.append(sink.buffer, sink.length);
        sink.length = 0;
        return true;
    }
    // Everything expanded so far, taken out of the sink.
    std::string take()
    {
        sink_flush(sink);
        std::string result;
        result.swap(written);
        return result;
    }
};

// Serves `text` in reads no longer than `read_lengths`, taken in turn and
// repeated (0, or an empty list, lets a read fill what it is asked for).
// The read numbered `fail_at_read` (from 0) fails, and so does the read
// that comes when `fail_at_byte` bytes have been given. When `watched` is
// set, its size before each read is recorded in `watched_sizes`.
struct string_reader {
    const std::string *text;
    std::vector<std::size_t> read_lengths;
    std::size_t position = 0;
    std::size_t reads = 0;
    long fail_at_read = -1;
    long fail_at_byte = -1;
    const std::string *watched = nullptr;
    std::vector<std::size_t> watched_sizes;
    // Read again: how often a reading started over, and whether the text
    // changed before a second reading could start, or during it.
    std::size_t readings = 1;
    bool changed_before_again = false;
    bool changed_while_read_again = false;

    explicit string_reader(const std::string &served, std::vector<std::size_t> lengths = {})
        : text(&served), read_lengths(std::move(lengths))
    {
    }

    // A reader of a template that can be read again, when `again` is set.
    template_reader reader(bool again = false)
    {
        template_reader served{read, this};
        if (again) {
            served.again = start_again;
            served.unchanged = unchanged;
        }
        return served;
    }

    static reread start_again(void *context)
    {
        auto &self = *static_cast<string_reader *>(context);
        if (self.changed_before_again)
            return reread::Changed;
        ++self.readings;
        self.position = 0;
        return reread::Started;
    }

    static bool unchanged(void *context)
    {
        return !static_cast<string_reader *>(context)->changed_while_read_again;
    }

    static long read(void *context, char *buffer, std::size_t size)
    {
        auto &self = *static_cast<string_reader *>(context);
        if (self.watched != nullptr)
            self.watched_sizes.push_back(self.watched->size());
        std::size_t number = self.reads++;
        if (static_cast<long>(number) == self.fail_at_read)
            return -1;
        std::size_t length = self.text->size() - self.position;
        if (self.fail_at_byte >= 0) {
            auto before_failure = static_cast<std::size_t>(self.fail_at_byte);
            if (self.position >= before_failure)
                return -1;
            length = std::min(length, before_failure - self.position);
        }
        if (!self.read_lengths.empty() && self.read_lengths[number % self.read_lengths.size()] != 0)
            length = std::min(length, self.read_lengths[number % self.read_lengths.size()]);
        length = std::min(length, size);
        std::memcpy(buffer, self.text->data() + self.position, length);
        self.position += length;
        return static_cast<long>(length);
    }
};
