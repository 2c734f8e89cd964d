// The seed of a run's temporary names on Windows.
// The run-time's own switch for rand_s, which asks the system's random
// source.
#define _CRT_RAND_S // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

#include <cstdlib>
#include <windows.h>

#include "files/temporary_name.hpp"

std::uint64_t temporary_name_seed()
{
    unsigned int high = 0;
    unsigned int low = 0;
    if (rand_s(&high) == 0 && rand_s(&low) == 0)
        return (std::uint64_t{high} << 32) | low;
    return (std::uint64_t{GetCurrentProcessId()} << 32) ^ GetTickCount64();
}
