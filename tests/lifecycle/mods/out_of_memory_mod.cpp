// Allocation fails on demand, inside this module only: the runtime then cannot build its own
// log lines, and neither the worker's error handling nor twmod_shutdown may let that
// exception out (it would end the game process).
#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "tw/mod.hpp"

TW_MOD_ANY_GAME()

namespace {
std::atomic<bool> refuse_allocations{false};
}

// The module's own operator new (it links its own copy of the C++ run-time).
void* operator new(std::size_t size) {
    if (!refuse_allocations)
        if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

extern "C" __declspec(dllexport) void out_of_memory_mod_refuse(int on) { refuse_allocations = on != 0; }

void tw_mod_start() {
    const std::runtime_error failure("start failed");
    refuse_allocations = true;
    throw failure;
}
// Called by the shutdown while allocations are still refused: it fails as well.
void tw_mod_stop() { throw std::bad_alloc(); }
