#include "runtime/lifecycle/unload_release.hpp"

#include <windows.h>

#include "runtime/features/feature_teardown.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "runtime/lifecycle/lifecycle_state.hpp"
#include "runtime/cxx_runtime/thread_storage.hpp"
#include "runtime/log/log.hpp"

// libstdc++'s own clean-up (no public header declares it): frees the exception emergency
// pool, which the static run-time allocates at load and would leave behind at every unload.
namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace tw::lifecycle {
namespace {

void close(HANDLE& handle) noexcept {
    if (handle != nullptr) CloseHandle(handle);
    handle = nullptr;
}

} // namespace

void release_at_unload() noexcept {
    lifecycle_state& s = lifecycle();
    s.worker.release_handle();
    s.watch.release_handle();
    close(s.stop_event);
    features::release_background_worker();
    log::release_log_handles();
    // Stub regions that nothing can enter any more; one that another module's chain still
    // reaches stays mapped after the module is gone.
    hooks::release_stub_regions();
    // After everything above that may still throw and catch on this thread.
    cxx_runtime::release_thread_storage();
    // Last: an exception thrown after this still works, from the heap instead of the pool.
    __gnu_cxx::__freeres();
}

} // namespace tw::lifecycle
