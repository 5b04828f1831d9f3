#include "runtime/hooks/patching/code_patch_lock.hpp"

#include <cwchar>

#include <windows.h>

namespace tw::hooks {

bool code_patch_lock_name(std::uint32_t pid, wchar_t* out, std::size_t capacity) noexcept {
    if (out == nullptr || capacity == 0) return false;
    const int written = std::swprintf(out, capacity, L"Local\\tw_mods_code_patch_%lu", static_cast<unsigned long>(pid));
    return written > 0 && static_cast<std::size_t>(written) < capacity;
}

code_patch_lock::code_patch_lock(std::uint32_t wait_ms) noexcept {
    wchar_t name[64];
    if (!code_patch_lock_name(GetCurrentProcessId(), name, sizeof name / sizeof name[0])) return;
    mutex_ = CreateMutexW(nullptr, FALSE, name);
    if (mutex_ == nullptr) return;
    const DWORD waited = WaitForSingleObject(mutex_, wait_ms);
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

code_patch_lock::~code_patch_lock() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
}

} // namespace tw::hooks
