#include "runtime/crash/crash_chain.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace tw::crash {

constexpr std::size_t gate_code_size = 16;
constexpr std::size_t gates_per_block = 4096 / gate_code_size;
// The block's last place is no gate: it holds "return 0" (EXCEPTION_CONTINUE_SEARCH), where
// a retired gate leads when there was no filter before its module's.
constexpr std::size_t no_filter_place = gates_per_block - 1;

// A block: a page of code (gate i at i*16: mov rax,[rip+target i]; jmp rax) and a page of
// destinations. The code page is made execute-read once it is written.
struct gate_block {
    std::uint8_t code[gates_per_block * gate_code_size];
    void* volatile targets[gates_per_block];
};
static_assert(sizeof(gate_block::code) == 4096);

struct crash_shared {
    std::atomic<std::uint32_t> report_claimed;  // 1 once a filter took the report
    std::atomic<std::uint32_t> report_finished; // 1 once it was written or given up
    std::atomic<gate_block*> block;             // the block gates are taken from
    std::atomic<std::uint32_t> gates_used;      // gates taken from that block
    std::atomic<const family_module*> modules[max_family_modules];
};

namespace {

constexpr wchar_t section_prefix[] = L"Local\\tw_mods_crash_report2_";

gate_block* new_block() noexcept {
    void* memory = VirtualAlloc(nullptr, sizeof(gate_block), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (memory == nullptr) return nullptr;
    auto* block = static_cast<gate_block*>(memory);
    for (std::size_t i = 0; i < gates_per_block; ++i) {
        std::uint8_t* code = block->code + i * gate_code_size;
        const auto next = reinterpret_cast<std::intptr_t>(code + 7);
        const auto target = reinterpret_cast<std::intptr_t>(&block->targets[i]);
        const auto displacement = static_cast<std::int32_t>(target - next);
        const std::uint8_t bytes[gate_code_size] = {0x48, 0x8B, 0x05, 0, 0, 0, 0, 0xFF, 0xE0,
                                                    0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
        std::memcpy(code, bytes, gate_code_size);
        std::memcpy(code + 3, &displacement, 4);
    }
    constexpr std::uint8_t return_zero[] = {0x31, 0xC0, 0xC3}; // xor eax,eax; ret
    std::memcpy(block->code + no_filter_place * gate_code_size, return_zero, sizeof return_zero);
    DWORD old = 0;
    if (!VirtualProtect(block->code, sizeof block->code, PAGE_EXECUTE_READ, &old) ||
        !FlushInstructionCache(GetCurrentProcess(), block->code, sizeof block->code)) {
        VirtualFree(memory, 0, MEM_RELEASE);
        return nullptr;
    }
    return block;
}

void section_name(wchar_t (&name)[64]) noexcept {
    std::size_t n = 0;
    for (; section_prefix[n] != L'\0'; ++n) name[n] = section_prefix[n];
    wchar_t digits[12];
    std::size_t d = 0;
    for (DWORD pid = GetCurrentProcessId(); d == 0 || pid != 0; pid /= 10) digits[d++] = static_cast<wchar_t>(L'0' + pid % 10);
    while (d > 0) name[n++] = digits[--d];
    name[n] = L'\0';
}

} // namespace

// A gate of the section's current block, taken under the loader lock.
void* volatile* take_gate(crash_shared& shared, void* destination, void*& code, void*& no_filter) noexcept {
    std::uint32_t index = shared.gates_used.load();
    gate_block* block = shared.block.load();
    if (block == nullptr || index >= no_filter_place) {
        block = new_block();
        if (block == nullptr) return nullptr;
        shared.block.store(block);
        index = 0;
    }
    shared.gates_used.store(index + 1);
    block->targets[index] = destination;
    code = block->code + index * gate_code_size;
    no_filter = block->code + no_filter_place * gate_code_size;
    return &block->targets[index];
}

bool crash_chain::open(LPTOP_LEVEL_EXCEPTION_FILTER filter) noexcept {
    wchar_t name[64];
    section_name(name);
    section_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(crash_shared), name);
    if (section_ == nullptr) return false;
    const bool first = GetLastError() != ERROR_ALREADY_EXISTS;
    shared_ = static_cast<crash_shared*>(MapViewOfFile(section_, FILE_MAP_WRITE, 0, 0, sizeof(crash_shared)));
    if (shared_ == nullptr) {
        CloseHandle(section_);
        section_ = nullptr;
        return false;
    }
    if (first) {
        // The section must outlive every module, or a module loaded after all earlier ones
        // are gone would start a second set of blocks: this handle is never closed.
        HANDLE keep = nullptr;
        DuplicateHandle(GetCurrentProcess(), section_, GetCurrentProcess(), &keep, 0, FALSE, DUPLICATE_SAME_ACCESS);
    }
    // Modules load one at a time (the loader lock): taking a gate needs no further lock.
    void* code = nullptr;
    target_ = take_gate(*shared_, reinterpret_cast<void*>(filter), code, no_filter_);
    if (target_ == nullptr) {
        retire(nullptr);
        return false;
    }
    gate_ = reinterpret_cast<LPTOP_LEVEL_EXCEPTION_FILTER>(code);
    return true;
}

void* crash_chain::second_gate(void* destination) noexcept {
    if (shared_ == nullptr || second_target_ != nullptr) return nullptr;
    void* code = nullptr;
    second_target_ = take_gate(*shared_, destination, code, no_filter_);
    return second_target_ != nullptr ? code : nullptr;
}

void crash_chain::retire(LPTOP_LEVEL_EXCEPTION_FILTER previous, void* second_previous) noexcept {
    // With nothing before this module's, a gate answers 0 ("go on searching") itself.
    if (target_ != nullptr) {
        *target_ = previous != nullptr ? reinterpret_cast<void*>(previous) : no_filter_;
        target_ = nullptr;
    }
    if (second_target_ != nullptr) {
        *second_target_ = second_previous != nullptr ? second_previous : no_filter_;
        second_target_ = nullptr;
    }
    if (shared_ != nullptr) UnmapViewOfFile(shared_);
    if (section_ != nullptr) CloseHandle(section_);
    shared_ = nullptr;
    section_ = nullptr;
}

bool crash_chain::claim_report() noexcept {
    if (shared_ == nullptr) return false;
    std::uint32_t expected = 0;
    return shared_->report_claimed.compare_exchange_strong(expected, 1);
}

bool crash_chain::report_claimed() const noexcept {
    return shared_ != nullptr && shared_->report_claimed.load() != 0;
}

void crash_chain::report_finished() noexcept {
    if (shared_ != nullptr) shared_->report_finished.store(1);
}

bool crash_chain::publish(const family_module* module) noexcept {
    if (shared_ == nullptr || module == nullptr) return false;
    for (auto& slot : shared_->modules) {
        const family_module* expected = nullptr;
        if (slot.compare_exchange_strong(expected, module)) return true;
    }
    return false;
}

void crash_chain::withdraw(const family_module* module) noexcept {
    if (shared_ == nullptr || module == nullptr) return;
    for (auto& slot : shared_->modules) {
        const family_module* expected = module;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

std::size_t crash_chain::modules(const family_module** out, std::size_t max) const noexcept {
    if (shared_ == nullptr || out == nullptr) return 0;
    std::size_t n = 0;
    for (const auto& slot : shared_->modules) {
        const family_module* module = slot.load();
        if (module != nullptr && module->layout == family_module_layout && n < max) out[n++] = module;
    }
    return n;
}

void crash_chain::give_back_report() noexcept {
    if (shared_ == nullptr) return;
    shared_->report_finished.store(0);
    shared_->report_claimed.store(0);
}

void crash_chain::wait_for_report(DWORD wait_ms) noexcept {
    if (shared_ == nullptr) return;
    const ULONGLONG deadline = GetTickCount64() + wait_ms;
    while (shared_->report_finished.load() == 0 && GetTickCount64() < deadline) Sleep(10);
}

} // namespace tw::crash
