#pragma once
// One lock of the process around every patch and restore of game code, shared by every copy of
// the runtime (each mod module has its own hook_lock and registry): a named mutex,
// "Local\tw_mods_code_patch_<pid>". Two copies stopping threads at the same moment would stop
// each other, and a hook placed between another's read of the target and its write would be
// lost. A leaf lock: taken after hook_lock, nothing else is taken while it is held, and its
// holder never waits for the loader's lock, so every wait for it is bounded by the holder's
// own bounded work.
#include <cstddef>
#include <cstdint>

namespace tw::hooks {

// Bounded waits for the lock.
inline constexpr std::uint32_t patch_lock_wait_ms = 5000;
// In the detach branch the loader's lock is held: wait briefly, then go on without the lock.
inline constexpr std::uint32_t patch_lock_wait_at_detach_ms = 250;

class code_patch_lock {
public:
    explicit code_patch_lock(std::uint32_t wait_ms) noexcept;
    ~code_patch_lock();
    code_patch_lock(const code_patch_lock&) = delete;
    code_patch_lock& operator=(const code_patch_lock&) = delete;

    // Whether the lock was obtained within the wait (a holder that ended without releasing it
    // counts as obtained: its patch is complete or was never begun).
    bool held() const noexcept { return held_; }

private:
    void* mutex_ = nullptr;
    bool held_ = false;
};

// The lock's name for process id pid, written into out (capacity in wide characters); false
// when it does not fit.
bool code_patch_lock_name(std::uint32_t pid, wchar_t* out, std::size_t capacity) noexcept;

} // namespace tw::hooks
