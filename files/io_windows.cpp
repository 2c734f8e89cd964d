// The standard descriptors and the reads and writes of a run on Windows.
// Every descriptor is in text mode: CR LF reads as one line end and every
// line end written becomes CR LF. Text for a console goes through the
// console's wide call, so that it shows as the UTF-8 it is whatever the
// console's code page; everywhere else it is written as UTF-8 bytes.
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <io.h>

#include "expand/utf16.hpp"
#include "files/internal_windows.hpp"

namespace {

// The run-time's reads and writes take an unsigned int count.
constexpr unsigned IO_PIECE_MAX = 0x40000000U;
constexpr std::size_t CONSOLE_CHUNK = 4096;

// The start of a character that a write to a console cut short, kept for
// the write that brings the rest: a console is written to in pieces (a
// message's parts, the output's blocks).
struct console_carry {
    HANDLE console;
    char bytes[4];
    std::size_t length;
};
console_carry carry{};

bool is_console(HANDLE handle)
{
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR &&
           GetConsoleMode(handle, &mode) != 0;
}

bool put_units(HANDLE console, const wchar_t *units, std::size_t count)
{
    while (count > 0) {
        DWORD written = 0;
        if (WriteConsoleW(console, units, static_cast<DWORD>(count), &written, nullptr) == 0 || written == 0)
            return fail_with_last_error();
        units += written;
        count -= written;
    }
    return true;
}

// Writes `text` to `console` as the characters its UTF-8 spells; a byte
// that is not UTF-8 shows as U+FFFD.
bool write_console(HANDLE console, const char *text, std::size_t length)
{
    static char staging[sizeof carry.bytes + CONSOLE_CHUNK];
    static wchar_t units[sizeof staging];
    if (carry.console != console)
        carry = {console, {}, 0};
    while (length > 0) {
        std::size_t total = carry.length;
        std::memcpy(staging, carry.bytes, total);
        std::size_t taken = length < CONSOLE_CHUNK ? length : CONSOLE_CHUNK;
        std::memcpy(staging + total, text, taken);
        text += taken;
        length -= taken;
        total += taken;
        carry.length = 0;
        std::size_t count = 0;
        for (std::size_t at = 0; at < total;) {
            std::uint32_t code_point = 0;
            std::size_t size = next_utf8_character(staging + at, total - at, code_point);
            if (size == 0) {
                // Cut short by the end of this write: kept for the next.
                carry.length = total - at;
                std::memcpy(carry.bytes, staging + at, carry.length);
                break;
            }
            at += size;
            if (code_point < 0x10000) {
                units[count++] = static_cast<wchar_t>(code_point);
            } else {
                units[count++] = static_cast<wchar_t>(0xD800 + ((code_point - 0x10000) >> 10));
                units[count++] = static_cast<wchar_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
            }
        }
        if (!put_units(console, units, count))
            return false;
    }
    return true;
}

} // namespace

const char *executable_path()
{
    static wchar_t wide[WIDE_PATH_SIZE];
    static char path[WIDE_PATH_SIZE * UTF8_BYTES_PER_UNIT];
    DWORD length = GetModuleFileNameW(nullptr, wide, WIDE_PATH_SIZE);
    // A path that filled the buffer was cut short.
    if (length == 0 || length >= WIDE_PATH_SIZE)
        return nullptr;
    std::size_t bytes = utf16_to_utf8(wide, length, path, sizeof path - 1, lone_surrogates::Kept);
    if (bytes == NOT_CONVERTED)
        return nullptr;
    path[bytes] = '\0';
    return path;
}

bool reserve_standard_descriptors()
{
    bool output_closed = false;
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (handle_of(descriptor) == INVALID_HANDLE_VALUE) {
            if (descriptor == 1)
                output_closed = true;
            int placeholder = _open("NUL", descriptor == 0 ? _O_RDONLY : _O_WRONLY);
            if (placeholder != -1 && placeholder != descriptor) {
                _dup2(placeholder, descriptor);
                _close(placeholder);
            }
        }
        // Line ends are CR LF on the standard streams too, whatever mode
        // the process was started with.
        _setmode(descriptor, _O_TEXT);
    }
    return output_closed;
}

bool write_all(int descriptor, const char *text, std::size_t length)
{
    if (is_memory_spool(descriptor))
        return append_to_memory_spool(text, length);
    HANDLE handle = handle_of(descriptor);
    if (is_console(handle))
        return write_console(handle, text, length);
    while (length > 0) {
        unsigned piece = length > IO_PIECE_MAX ? IO_PIECE_MAX : static_cast<unsigned>(length);
        int written = _write(descriptor, text, piece);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Reads are translated here rather than by the run-time, which drops
// what follows a Ctrl-Z without a trace: the template is read in binary,
// CR LF becomes LF, a lone CR stays, and a Ctrl-Z ends the input, with a
// note of whether text followed it.
namespace {

constexpr char CTRL_Z = '\x1A';

struct text_reads {
    int descriptor;
    // A CR that ended the last read, given once the next byte shows it
    // is not the start of CR LF.
    bool carried_cr;
    bool ended;
    // What followed the Ctrl-Z: text, nothing, or not read yet.
    enum { Unknown, Dropped, Nothing } after_end;
};
text_reads reads{-1, false, false, text_reads::Unknown};

long read_raw(int descriptor, char *buffer, std::size_t size)
{
    unsigned piece = size > IO_PIECE_MAX ? IO_PIECE_MAX : static_cast<unsigned>(size);
    for (;;) {
        int got = _read(descriptor, buffer, piece);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

// Makes the `end` bytes read at `buffer` text, in place, and gives how
// many are left: CR LF as LF, and nothing from a Ctrl-Z on. A CR at the end
// is carried to the next read, which shows whether LF follows it.
std::size_t translate_text(char *buffer, std::size_t end)
{
    reads.carried_cr = false;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < end; ++at) {
        char byte = buffer[at];
        if (byte == CTRL_Z) {
            reads.ended = true;
            reads.after_end = at + 1 < end ? text_reads::Dropped : text_reads::Unknown;
            break;
        }
        if (byte == '\r' && at + 1 == end) {
            reads.carried_cr = true;
            break;
        }
        if (byte != '\r' || buffer[at + 1] != '\n')
            buffer[kept++] = byte;
    }
    return kept;
}

} // namespace

// Precondition: `size` is at least 2, room for a carried CR and the byte
// that tells what it is.
long read_some(int descriptor, char *buffer, std::size_t size)
{
    assert(size >= 2);
    if (reads.descriptor != descriptor) {
        reads = {descriptor, false, false, text_reads::Unknown};
        _setmode(descriptor, _O_BINARY);
    }
    if (size == 0 || reads.ended)
        return 0;
    for (;;) {
        // A carried CR takes the first byte of the buffer back.
        std::size_t start = reads.carried_cr ? 1 : 0;
        long got = read_raw(descriptor, buffer + start, size - start);
        if (got < 0)
            return got;
        if (got == 0) {
            reads.ended = true;
            reads.after_end = text_reads::Nothing;
            if (!reads.carried_cr)
                return 0;
            reads.carried_cr = false;
            buffer[0] = '\r';
            return 1;
        }
        if (reads.carried_cr)
            buffer[0] = '\r';
        std::size_t kept = translate_text(buffer, start + static_cast<std::size_t>(got));
        // A read that gave only a carried CR is no end of input.
        if (kept > 0 || reads.ended)
            return static_cast<long>(kept);
    }
}

void forget_text_reads(int descriptor)
{
    if (reads.descriptor == descriptor)
        reads = {descriptor, false, false, text_reads::Unknown};
}

bool text_dropped_after_end(int descriptor)
{
    if (reads.descriptor != descriptor || !reads.ended)
        return false;
    // A Ctrl-Z at the end of one read: the next read tells what follows.
    if (reads.after_end == text_reads::Unknown) {
        char next = '\0';
        long got = read_raw(descriptor, &next, 1);
        reads.after_end = got > 0 ? text_reads::Dropped : text_reads::Nothing;
    }
    return reads.after_end == text_reads::Dropped;
}

// The number may be given to the next file opened, whose reads start anew.
bool close_descriptor(int descriptor)
{
    forget_text_reads(descriptor);
    return _close(descriptor) == 0;
}
