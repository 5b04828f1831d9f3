#pragma once
// Closes a platform handle at the end of its scope, for handles opened per use (the log file
// per line, the settings file, the game executable while it is hashed). Long-lived handles
// (console output, named mutexes and sections meant to outlive the module) are deliberately
// never closed and do not use this.
#include <windows.h>

namespace tw {

class unique_handle {
public:
    explicit unique_handle(HANDLE handle) noexcept : handle_(handle) {}
    unique_handle(const unique_handle&) = delete;
    unique_handle& operator=(const unique_handle&) = delete;
    ~unique_handle() {
        if (valid()) CloseHandle(handle_);
    }

    bool valid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const noexcept { return handle_; }

private:
    HANDLE handle_;
};

} // namespace tw
