#include "runtime/threads/context_reader.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>

#include <windows.h>

namespace tw::hooks {

struct context_reader {
    std::uint8_t code[144];
    CONTEXT context; // each read overwrites it: a read only shows that the thread has stopped
    HANDLE request;  // auto-reset: handles[0, count) are to be read, or quit is set
    HANDLE done;     // auto-reset: once per request
    std::uint64_t wait_for_single_object;
    std::uint64_t get_thread_context;
    std::uint64_t set_event;
    std::uint64_t close_handle;
    std::uint64_t exit_thread;
    std::uint32_t quit;
    std::uint32_t thread_id;
    std::uint32_t count;
    std::uint32_t progress;
    HANDLE thread;   // the helper's thread, closed when it is ended
    HANDLE handles[context_reader_capacity];
};

namespace {

constexpr DWORD start_wait_ms = 2000;

// The helper's code, entered with rcx = the block. Per request it reads the context of
// handles[0, count), storing in progress the index of the read under way, then signals done.
constexpr std::array<std::uint8_t, 134> helper_code = {
    0x53,  //   0: push rbx
    0x56,  //   1: push rsi
    0x48, 0x83, 0xEC, 0x28,  //   2: sub rsp, 40
    0x48, 0x89, 0xCB,  //   6: mov rbx, rcx
    0x48, 0x8B, 0x8B, 0x00, 0x00, 0x00, 0x00,  //   9: loop: mov rcx, [rbx+request]
    0xBA, 0xFF, 0xFF, 0xFF, 0xFF,  //  16: mov edx, INFINITE
    0xFF, 0x93, 0x00, 0x00, 0x00, 0x00,  //  21: call [rbx+wait_for_single_object]
    0x83, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00,  //  27: cmp dword [rbx+quit], 0
    0x75, 0x3F,  //  34: jne quit
    0x31, 0xF6,  //  36: xor esi, esi
    0x89, 0xB3, 0x00, 0x00, 0x00, 0x00,  //  38: next: mov [rbx+progress], esi
    0x3B, 0xB3, 0x00, 0x00, 0x00, 0x00,  //  44: cmp esi, [rbx+count]
    0x73, 0x20,  //  50: jae finished
    0x48, 0x8B, 0x8C, 0xF3, 0x00, 0x00, 0x00, 0x00,  //  52: mov rcx, [rbx+rsi*8+handles]
    0x48, 0x8D, 0x93, 0x00, 0x00, 0x00, 0x00,  //  60: lea rdx, [rbx+context]
    0xC7, 0x42, 0x30, 0x01, 0x00, 0x10, 0x00,  //  67: mov dword [rdx+48], CONTEXT_CONTROL (ContextFlags)
    0xFF, 0x93, 0x00, 0x00, 0x00, 0x00,  //  74: call [rbx+get_thread_context]
    0xFF, 0xC6,  //  80: inc esi
    0xEB, 0xD2,  //  82: jmp next
    0x48, 0x8B, 0x8B, 0x00, 0x00, 0x00, 0x00,  //  84: finished: mov rcx, [rbx+done]
    0xFF, 0x93, 0x00, 0x00, 0x00, 0x00,  //  91: call [rbx+set_event]
    0xEB, 0xA6,  //  97: jmp loop
    0x48, 0x8B, 0x8B, 0x00, 0x00, 0x00, 0x00,  //  99: quit: mov rcx, [rbx+request]
    0xFF, 0x93, 0x00, 0x00, 0x00, 0x00,  // 106: call [rbx+close_handle]
    0x48, 0x8B, 0x8B, 0x00, 0x00, 0x00, 0x00,  // 112: mov rcx, [rbx+done]
    0xFF, 0x93, 0x00, 0x00, 0x00, 0x00,  // 119: call [rbx+close_handle]
    0x31, 0xC9,  // 125: xor ecx, ecx
    0xFF, 0x93, 0x00, 0x00, 0x00, 0x00,  // 127: call [rbx+exit_thread]
    0xCC,  // 133: int3
};

struct displacement {
    std::size_t at;
    std::size_t field;
};
constexpr displacement displacements[] = {
    {12, offsetof(context_reader, request)},
    {23, offsetof(context_reader, wait_for_single_object)},
    {29, offsetof(context_reader, quit)},
    {40, offsetof(context_reader, progress)},
    {46, offsetof(context_reader, count)},
    {56, offsetof(context_reader, handles)},
    {63, offsetof(context_reader, context)},
    {76, offsetof(context_reader, get_thread_context)},
    {87, offsetof(context_reader, done)},
    {93, offsetof(context_reader, set_event)},
    {102, offsetof(context_reader, request)},
    {108, offsetof(context_reader, close_handle)},
    {115, offsetof(context_reader, done)},
    {121, offsetof(context_reader, close_handle)},
    {129, offsetof(context_reader, exit_thread)},
};

static_assert(helper_code.size() <= sizeof(context_reader::code));
static_assert(offsetof(CONTEXT, ContextFlags) == 48 && CONTEXT_CONTROL == 0x100001);
static_assert(offsetof(context_reader, context) % 16 == 0);

void put_u32(std::uint8_t* at, std::size_t value) noexcept {
    const auto v = static_cast<std::uint32_t>(value);
    std::memcpy(at, &v, 4);
}

std::uint64_t kernel32_function(HMODULE kernel32, const char* name) noexcept {
    return reinterpret_cast<std::uint64_t>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

} // namespace

context_reader* start_context_reader() noexcept {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return nullptr;
    const std::uint64_t functions[] = {
        kernel32_function(kernel32, "WaitForSingleObject"), kernel32_function(kernel32, "GetThreadContext"),
        kernel32_function(kernel32, "SetEvent"), kernel32_function(kernel32, "CloseHandle"),
        kernel32_function(kernel32, "ExitThread")};
    for (const std::uint64_t function : functions)
        if (function == 0) return nullptr;

    // Zero-filled by the platform. The block stays for good once a thread ran in it: the
    // helper may outlive every module.
    auto* reader = static_cast<context_reader*>(
        VirtualAlloc(nullptr, sizeof(context_reader), MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    if (reader == nullptr) return nullptr;
    reader->wait_for_single_object = functions[0];
    reader->get_thread_context = functions[1];
    reader->set_event = functions[2];
    reader->close_handle = functions[3];
    reader->exit_thread = functions[4];
    std::memcpy(reader->code, helper_code.data(), helper_code.size());
    for (const displacement& d : displacements) put_u32(reader->code + d.at, d.field);
    FlushInstructionCache(GetCurrentProcess(), reader->code, sizeof reader->code);

    reader->request = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    reader->done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = nullptr;
    if (reader->request != nullptr && reader->done != nullptr) {
        DWORD id = 0;
        thread = CreateThread(nullptr, 64 * 1024, reinterpret_cast<LPTHREAD_START_ROUTINE>(reader->code), reader,
                              STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
        reader->thread_id = id;
    }
    if (thread == nullptr) {
        if (reader->request != nullptr) CloseHandle(reader->request);
        if (reader->done != nullptr) CloseHandle(reader->done);
        VirtualFree(reader, 0, MEM_RELEASE); // no thread ever ran in it
        return nullptr;
    }
    reader->thread = thread;
    // Its first read, of itself (the pseudo-handle is the reading thread's), shows it runs.
    void* const self[] = {GetCurrentThread()};
    std::size_t answered = 0;
    if (!read_contexts(reader, self, 1, start_wait_ms, answered)) {
        end_context_reader(reader); // it ends once the loader lets it start
        return nullptr;
    }
    return reader;
}

void end_context_reader(context_reader* reader, std::uint32_t wait_ms) noexcept {
    if (reader == nullptr) return;
    std::atomic_ref<std::uint32_t>(reader->quit).store(1, std::memory_order_release);
    SetEvent(reader->request);
    const HANDLE thread = reader->thread;
    // Once its thread has ended, nothing runs in the block or reads it any more.
    const bool ended = wait_ms != 0 && WaitForSingleObject(thread, wait_ms) == WAIT_OBJECT_0;
    CloseHandle(thread);
    if (ended) VirtualFree(reader, 0, MEM_RELEASE);
}

bool read_contexts(context_reader* reader, void* const* threads, std::size_t count, std::uint32_t wait_ms,
                   std::size_t& answered) noexcept {
    answered = 0;
    if (count > context_reader_capacity) return false;
    for (std::size_t i = 0; i < count; ++i) reader->handles[i] = threads[i];
    std::atomic_ref<std::uint32_t>(reader->count).store(static_cast<std::uint32_t>(count), std::memory_order_release);
    SetEvent(reader->request);
    if (WaitForSingleObject(reader->done, wait_ms) == WAIT_OBJECT_0) {
        answered = count;
        return true;
    }
    answered = std::atomic_ref<std::uint32_t>(reader->progress).load(std::memory_order_acquire);
    return false;
}

bool finish_read(context_reader* reader, std::uint32_t wait_ms) noexcept {
    return WaitForSingleObject(reader->done, wait_ms) == WAIT_OBJECT_0;
}

std::uint32_t context_reader_thread_id(const context_reader* reader) noexcept {
    return reader != nullptr ? reader->thread_id : 0;
}

} // namespace tw::hooks
