// The run's checks on its lookups.
#include <cstring>

#include "expand/allow_list.hpp"
#include "expand/checks.hpp"
#include "expand/missing_record.hpp"

// A name that the allow-list does not name is never looked up. The empty
// name, a name too long to be looked up and one holding "=" keep their own
// reasons, which say more than that the list leaves them out.
replacement resolve_checked(lookup_context &lookup, const lookup_checks &checks, const char *name,
                            std::size_t name_length, std::size_t readable)
{
    replacement value{};
    if (checks.allow != nullptr && name_length > 0 && name_length < NAME_BUF_SIZE &&
        !name_allowed(*checks.allow, name, name_length)) {
        bool has_equals = std::memchr(name, '=', name_length) != nullptr;
        value = make_marker(lookup, name, name_length,
                            has_equals ? marker_reason::NameHasEquals : marker_reason::NotAllowed, 0);
    } else {
        value = resolve_placeholder(lookup, name, name_length, readable);
    }
    if (checks.missing != nullptr) {
        std::size_t line = name_ended(checks.missing->place);
        if (value.reason != marker_reason::None)
            record_missing(*checks.missing, line, name, name_length, value.reason, value.value_length);
    }
    return value;
}

const char *default_mark(const char *name, std::size_t name_length)
{
    for (std::size_t at = 0; at + 1 < name_length; ++at)
        if (name[at] == ':' && name[at + 1] == '-')
            return name + at;
    return nullptr;
}

// A placeholder whose whole name is longer than a name can be is not split:
// it is too long, as without defaults.
replacement resolve_defaulted(lookup_context &lookup, const lookup_checks &checks, const char *name,
                              std::size_t name_length, std::size_t readable)
{
    const char *mark = name_length < NAME_BUF_SIZE ? default_mark(name, name_length) : nullptr;
    if (mark == nullptr)
        return resolve_checked(lookup, checks, name, name_length, readable);
    if (checks.missing != nullptr)
        name_ended(checks.missing->place);
    auto own_length = static_cast<std::size_t>(mark - name);
    std::size_t skipped = own_length + 2;
    if (own_length > 0 && (checks.allow == nullptr || name_allowed(*checks.allow, name, own_length))) {
        replacement value = resolve_placeholder(lookup, name, own_length, readable);
        // As with a shell's ":-", an empty value is none.
        if (value.reason == marker_reason::None && value.length > 0)
            return value;
    }
    std::size_t text_length = name_length - skipped;
    return {name + skipped, text_length, marker_reason::None, text_length, readable == 0 ? 0 : readable - skipped};
}

replacement listen_to_name(const name_listener &listener, const lookup_checks &checks, const char *name,
                           std::size_t name_length)
{
    if (checks.missing != nullptr)
        name_ended(checks.missing->place);
    const char *mark =
        listener.split_defaults && name_length < NAME_BUF_SIZE ? default_mark(name, name_length) : nullptr;
    std::size_t own_length = mark != nullptr ? static_cast<std::size_t>(mark - name) : name_length;
    if (own_length > 0)
        listener.seen(listener.context, name, own_length);
    return {"", 0, marker_reason::None, 0, 0};
}

void name_abandoned(const lookup_checks &checks, const scan_state &state, bool at_brace)
{
    missing_record *missing = checks.missing;
    if (missing == nullptr)
        return;
    gap_kind kind = !at_brace                ? gap_kind::PercentWithoutBrace
                    : state.name_length == 0 ? gap_kind::ClosedWithoutName
                                             : gap_kind::BraceInsideName;
    record_gap(*missing, name_ended(missing->place), kind, state.name, state.name_length);
}

void nul_dropped(const lookup_checks &checks)
{
    missing_record *missing = checks.missing;
    if (missing == nullptr)
        return;
    record_gap(*missing, missing->place.line, gap_kind::NulByte, "", 0);
    missing->place.nul_dropped = true;
}
