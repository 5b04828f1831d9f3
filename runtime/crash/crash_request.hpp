#pragma once
// What the thread that meets the end of the process hands to the reporting thread: copies of
// the exception and the registers (the thread's own frames may be gone by the time the report
// is written), and the cause when it is no exception.
#include <cstddef>
#include <cstdint>

#include <windows.h>

namespace tw::crash {

enum class crash_kind {
    exception,      // an exception nothing handled (or a fast-fail exit)
    stack_overflow, // the thread ends with it; under Wine the game may go on without it
    terminate,      // std::terminate, with the exception's type and what() in cause
    abort,          // abort()
};

struct crash_request {
    crash_kind kind = crash_kind::exception;
    DWORD thread_id = 0;
    std::uintptr_t stack_base = 0;
    EXCEPTION_RECORD record{};  // kind exception and stack_overflow only
    CONTEXT context{};          // at the fault, or at the caller of the handler that saw the end
    char cause[2][256] = {};    // lines that say what ended the game, when it was no exception
};

} // namespace tw::crash
