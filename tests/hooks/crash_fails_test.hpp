#pragma once
// Under Wine a process that dies of an unhandled exception may still exit 0 (the debugger that
// Wine starts ends it), so a test whose threads crash would pass. While one of these is alive,
// an unhandled exception on any thread ends the process at once with the exception's code, and
// the test fails.
#include <windows.h>

#include <cstdio>

namespace hooks_test {

class crash_fails_test {
public:
    crash_fails_test() : previous_(SetUnhandledExceptionFilter(&end_process)) {}
    ~crash_fails_test() { SetUnhandledExceptionFilter(previous_); }
    crash_fails_test(const crash_fails_test&) = delete;
    crash_fails_test& operator=(const crash_fails_test&) = delete;

private:
    static LONG WINAPI end_process(EXCEPTION_POINTERS* info) {
        const DWORD code = info->ExceptionRecord->ExceptionCode;
        std::fprintf(stderr, "unhandled exception 0x%08lx at %p: the test fails\n", static_cast<unsigned long>(code),
                     info->ExceptionRecord->ExceptionAddress);
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), code);
        return EXCEPTION_EXECUTE_HANDLER;
    }

    LPTOP_LEVEL_EXCEPTION_FILTER previous_;
};

} // namespace hooks_test
