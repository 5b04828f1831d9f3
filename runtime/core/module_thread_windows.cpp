#include "runtime/core/module_thread.hpp"

#include <windows.h>

#include <memory>
#include <new>

#include "runtime/core/module_references.hpp"

namespace tw {
namespace {

struct start_block {
    module_thread::entry function;
    void* argument;
    HMODULE reference; // the thread's own reference to this module, or null
};

DWORD WINAPI thread_entry(LPVOID parameter) {
    HMODULE reference = nullptr;
    {
        const std::unique_ptr<start_block> block(static_cast<start_block*>(parameter));
        reference = block->reference;
        // An exception leaving the thread would end the game process.
        try {
            block->function(block->argument);
        } catch (...) {
        }
    }
    // The last act: no module code may run once the reference is given up, since it may be the
    // one that keeps the module mapped.
    if (reference != nullptr) {
        remove_reference_holder(GetCurrentThreadId());
        uncount_module_reference();
        FreeLibraryAndExitThread(reference, 0);
    }
    return 0;
}

} // namespace

module_thread::~module_thread() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

bool module_thread::start(entry function, void* argument) noexcept {
    if (function == nullptr || id_ != 0) return false;
    std::unique_ptr<start_block> block;
    try {
        block = std::make_unique<start_block>(start_block{function, argument, nullptr});
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Without a reference the thread still runs, as a thread of a module that must not be
    // unloaded early.
    block->reference = static_cast<HMODULE>(take_module_reference());
    DWORD id = 0;
    // Started held, so that it is listed as holding its reference before it runs any code.
    const HANDLE thread = CreateThread(nullptr, 0, thread_entry, block.get(), CREATE_SUSPENDED, &id);
    if (thread == nullptr) {
        if (block->reference != nullptr) {
            uncount_module_reference();
            FreeLibrary(block->reference);
        }
        return false;
    }
    if (block->reference != nullptr) add_reference_holder(id);
    block.release(); // the thread owns it now
    ResumeThread(thread);
    handle_ = thread;
    id_ = id;
    return true;
}

void module_thread::release_handle() noexcept {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

bool module_thread::is_current() const noexcept { return id_ != 0 && id_ == GetCurrentThreadId(); }

bool module_thread::wait_for_end(std::chrono::milliseconds timeout) noexcept {
    if (id_ == 0 || ended_) return true;
    if (is_current() || handle_ == nullptr) return false;
    const auto ms = timeout.count() < 0 ? 0 : timeout.count() >= INFINITE ? INFINITE - 1 : timeout.count();
    if (WaitForSingleObject(static_cast<HANDLE>(handle_), static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return false;
    ended_ = true;
    return true;
}

} // namespace tw
