#include "runtime/cxx_runtime/thread_storage.hpp"

#include <windows.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tw::cxx_runtime {
namespace {

// What the compiler emits for every thread_local variable (its __emutls_v.<name>).
struct emulated_variable {
    std::uintptr_t size;
    std::uintptr_t align;
    std::uintptr_t number; // 1, 2, ... in this module; 0 before the variable's first use
    const void* initial;   // its initial bytes, or null for zeros
};

// One thread's copies, by variable number.
struct thread_block {
    thread_block* next;
    thread_block* previous;
    DWORD thread;
    std::size_t count;
    void** values;
};

struct storage_state {
    SRWLOCK lock = SRWLOCK_INIT;                     // the list, the numbering, the slot
    thread_block* blocks = nullptr;                  // every thread's block
    std::uintptr_t numbers_given = 0;
    std::atomic<DWORD> slot{TLS_OUT_OF_INDEXES};     // the caller's block; without a slot the list finds it
    bool unslotted = false;                          // some block was made while there was no slot
    bool released = false;                           // after the unload's release: no slot again
};
constinit storage_state storage;

class exclusive {
public:
    exclusive() noexcept { AcquireSRWLockExclusive(&storage.lock); }
    ~exclusive() { ReleaseSRWLockExclusive(&storage.lock); }
    exclusive(const exclusive&) = delete;
    exclusive& operator=(const exclusive&) = delete;
};

// The compiler's code has no way to take a failure: the C++ run-time ends the process on it
// the same way.
[[noreturn]] void out_of_memory() noexcept { std::abort(); }

// With the lock held.
thread_block* listed_block(DWORD thread) noexcept {
    for (thread_block* b = storage.blocks; b != nullptr; b = b->next)
        if (b->thread == thread) return b;
    return nullptr;
}

// With the lock held.
void unlink(thread_block* b) noexcept {
    if (b->previous != nullptr) b->previous->next = b->next;
    else storage.blocks = b->next;
    if (b->next != nullptr) b->next->previous = b->previous;
}

void free_block(thread_block* b) noexcept {
    if (b == nullptr) return;
    for (std::size_t i = 0; i < b->count; ++i) _aligned_free(b->values[i]);
    std::free(static_cast<void*>(b->values));
    std::free(b);
}

// TlsGetValue clears the thread's last error; code that reads GetLastError after a
// thread_local or a throw must still find its own.
thread_block* block_in_slot(DWORD slot) noexcept {
    const DWORD error = GetLastError();
    auto* b = static_cast<thread_block*>(TlsGetValue(slot));
    SetLastError(error);
    return b;
}

thread_block* caller_block() noexcept {
    const DWORD slot = storage.slot.load(std::memory_order_acquire);
    if (slot != TLS_OUT_OF_INDEXES) {
        if (thread_block* b = block_in_slot(slot)) return b;
    }
    const DWORD error = GetLastError();
    const DWORD self = GetCurrentThreadId();
    const exclusive hold;
    DWORD current = storage.slot.load(std::memory_order_relaxed);
    if (current == TLS_OUT_OF_INDEXES && !storage.released) {
        // Made at the first use. With the process out of slots, the list alone finds the
        // blocks (slower, still correct).
        current = TlsAlloc();
        storage.slot.store(current, std::memory_order_release);
    }
    // A block made while there was no slot is found on the list (and put into the slot now).
    thread_block* b = storage.unslotted ? listed_block(self) : nullptr;
    if (b == nullptr) {
        b = static_cast<thread_block*>(std::calloc(1, sizeof(thread_block)));
        if (b == nullptr) out_of_memory();
        b->thread = self;
        b->next = storage.blocks;
        if (storage.blocks != nullptr) storage.blocks->previous = b;
        storage.blocks = b;
    }
    if (current == TLS_OUT_OF_INDEXES || !TlsSetValue(current, b)) storage.unslotted = true;
    SetLastError(error);
    return b;
}

std::uintptr_t number_of(emulated_variable& variable) noexcept {
    std::atomic_ref<std::uintptr_t> number(variable.number);
    std::uintptr_t n = number.load(std::memory_order_acquire);
    if (n != 0) return n;
    const exclusive hold;
    n = number.load(std::memory_order_relaxed);
    if (n == 0) {
        n = ++storage.numbers_given;
        number.store(n, std::memory_order_release);
    }
    return n;
}

// Only the block's own thread changes its values (and the unload, when no other runs).
void** value_place(thread_block& b, std::uintptr_t number) noexcept {
    if (number > b.count) {
        const std::size_t count = std::max<std::size_t>(number + 16, b.count * 2);
        void* grown = std::realloc(static_cast<void*>(b.values), count * sizeof(void*));
        if (grown == nullptr) out_of_memory();
        b.values = static_cast<void**>(grown);
        std::fill(b.values + b.count, b.values + count, nullptr);
        b.count = count;
    }
    return &b.values[number - 1];
}

void* new_value(const emulated_variable& variable) noexcept {
    const std::size_t size = std::max<std::size_t>(variable.size, 1);
    const std::size_t align = std::max<std::size_t>(variable.align, alignof(void*));
    void* value = _aligned_malloc(size, align);
    if (value == nullptr) out_of_memory();
    if (variable.initial != nullptr) std::memcpy(value, variable.initial, variable.size);
    else std::memset(value, 0, size);
    return value;
}

} // namespace

void release_thread_storage_of_caller() noexcept {
    const DWORD error = GetLastError();
    thread_block* b = nullptr;
    {
        const exclusive hold;
        const DWORD slot = storage.slot.load(std::memory_order_relaxed);
        b = slot != TLS_OUT_OF_INDEXES ? static_cast<thread_block*>(TlsGetValue(slot)) : nullptr;
        if (b == nullptr && storage.unslotted) b = listed_block(GetCurrentThreadId());
        if (b != nullptr) {
            unlink(b);
            if (slot != TLS_OUT_OF_INDEXES) TlsSetValue(slot, nullptr);
        }
    }
    free_block(b);
    SetLastError(error);
}

void release_thread_storage() noexcept {
    thread_block* blocks = nullptr;
    {
        const exclusive hold;
        blocks = storage.blocks;
        storage.blocks = nullptr;
        const DWORD slot = storage.slot.exchange(TLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
        if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
        storage.released = true;
        storage.unslotted = true; // from now on only the list finds the blocks
    }
    while (blocks != nullptr) {
        thread_block* next = blocks->next;
        free_block(blocks);
        blocks = next;
    }
}

} // namespace tw::cxx_runtime

// The entry points the compiler calls; defined here, libgcc's own are never linked in.
extern "C" void* __emutls_get_address(void* control) noexcept {
    using namespace tw::cxx_runtime;
    auto& variable = *static_cast<emulated_variable*>(control);
    const std::uintptr_t number = number_of(variable);
    void** place = value_place(*caller_block(), number);
    if (*place == nullptr) *place = new_value(variable);
    return *place;
}

// A variable defined in several objects: the largest size and alignment count, and initial
// bytes only from a definition of that size.
extern "C" void __emutls_register_common(void* control, std::uintptr_t size, std::uintptr_t align,
                                         const void* initial) noexcept {
    auto* variable = static_cast<tw::cxx_runtime::emulated_variable*>(control);
    if (variable->size < size) {
        variable->size = size;
        variable->initial = nullptr;
    }
    if (variable->align < align) variable->align = align;
    if (initial != nullptr && size == variable->size) variable->initial = initial;
}
