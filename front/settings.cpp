#include "front/settings.hpp"

#include <cstring>

run_settings read_settings(const char *strict_value, const char *allow_value)
{
    run_settings settings{};
    settings.strict = strict_value != nullptr && strict_value[0] != '\0' && std::strcmp(strict_value, "0") != 0;
    settings.allow_parsed = parse_allow_list(allow_value, settings.allow);
    return settings;
}
