// What the Windows rows need of a second Windows program, under Wine or on
// Windows itself:
//
//   launch.exe [NAME=VALUE ...] -- PROGRAM [ARGUMENT ...]
//       runs PROGRAM with the variables set through the wide call (names
//       and values beyond any code page, "\uXXXX" for one UTF-16 unit, so
//       that a value may hold a lone surrogate), and exits with its status;
//   launch.exe --hold-lock PATH SECONDS
//   launch.exe --hold-unshared PATH SECONDS
//       opens PATH and holds envfill's lock on it, or holds it open without
//       sharing it, writes "held" and a line end, and exits after SECONDS.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::wstring unescaped(const wchar_t *text)
{
    std::wstring result;
    for (; *text != L'\0'; ++text) {
        if (text[0] == L'\\' && text[1] == L'u' && std::wcslen(text) >= 6) {
            result += static_cast<wchar_t>(std::wcstoul(std::wstring(text + 2, 4).c_str(), nullptr, 16));
            text += 5;
        } else {
            result += *text;
        }
    }
    return result;
}

int hold(const wchar_t *path, const wchar_t *seconds, bool lock)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, lock ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 2;
    OVERLAPPED range{};
    range.Offset = 0xFFFFFFF0;
    range.OffsetHigh = 0x7FFFFFFF;
    if (lock && LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range) == 0)
        return 3;
    std::fputs("held\n", stdout);
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::wcstoul(seconds, nullptr, 10) * 1000));
    CloseHandle(file);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc == 4 && std::wcscmp(argv[1], L"--hold-lock") == 0)
        return hold(argv[2], argv[3], true);
    if (argc == 4 && std::wcscmp(argv[1], L"--hold-unshared") == 0)
        return hold(argv[2], argv[3], false);
    int at = 1;
    for (; at < argc && std::wcscmp(argv[at], L"--") != 0; ++at) {
        const wchar_t *equals = std::wcschr(argv[at], L'=');
        if (equals == nullptr)
            return 2;
        std::wstring name(argv[at], static_cast<std::size_t>(equals - argv[at]));
        SetEnvironmentVariableW(name.c_str(), unescaped(equals + 1).c_str());
    }
    if (at + 1 >= argc)
        return 2;
    std::wstring command;
    for (int i = at + 1; i < argc; ++i)
        command += (i > at + 1 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process) == 0)
        return 2;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 2;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
