// VirtualProtect refused on a hook target, in this process with real hooks: the target is a
// function in a view of a section; a view without write access cannot be made writable.
//  - placing a hook there fails with result 7 and changes nothing;
//  - a hook placed while the view was writable, then found in a read-only view of the same
//    memory, cannot be removed: result 7, and the hook stays and keeps working; once the view
//    is writable again the removal restores the function.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "tw/hooks.hpp"

namespace {

// push rbp; mov rbp,rsp; sub rsp,0x20; add rsp,0x20; pop rbp; mov eax,42; ret
constexpr unsigned char function_bytes[] = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x83,
                                            0xC4, 0x20, 0x5D, 0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};
constexpr SIZE_T view_size = 0x10000;

std::atomic<int> calls{0};
void count_call(tw::mod::hook_context*, std::uintptr_t) { ++calls; }

class section_function {
public:
    section_function() {
        section_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_EXECUTE_READWRITE, 0, view_size, nullptr);
        if (section_ == nullptr) return;
        view_ = MapViewOfFile(section_, FILE_MAP_ALL_ACCESS | FILE_MAP_EXECUTE, 0, 0, view_size);
        if (view_ != nullptr) std::memcpy(view_, function_bytes, sizeof function_bytes);
    }
    section_function(const section_function&) = delete;
    section_function& operator=(const section_function&) = delete;
    ~section_function() {
        if (view_ != nullptr) UnmapViewOfFile(view_);
        if (section_ != nullptr) CloseHandle(section_);
    }
    bool ready() const { return view_ != nullptr; }
    void* address() const { return view_; }
    int call() const { return reinterpret_cast<int (*)()>(view_)(); }

    // The same memory again at the same address, with or without write access.
    bool remap(bool writable) {
        void* const at = view_;
        if (!UnmapViewOfFile(at)) return false;
        view_ = MapViewOfFileEx(section_, (writable ? FILE_MAP_ALL_ACCESS : FILE_MAP_READ) | FILE_MAP_EXECUTE, 0, 0,
                                view_size, at);
        return view_ == at;
    }
    DWORD protection() const {
        MEMORY_BASIC_INFORMATION info{};
        VirtualQuery(view_, &info, sizeof info);
        return info.Protect;
    }

private:
    HANDLE section_ = nullptr;
    void* view_ = nullptr;
};

TEST(HookProtection, PlacingOnAnUnwritableTargetFailsWithResult7) {
    section_function f;
    ASSERT_TRUE(f.ready());
    ASSERT_TRUE(f.remap(false));
    ASSERT_EQ(f.protection(), static_cast<DWORD>(PAGE_EXECUTE_READ));
    std::string text;
    EXPECT_EQ(tw::mod::add_hook_callback(f.address(), count_call, 1, text), tw::mod::hook_protection);
    EXPECT_EQ(text, "memory protection at the target not changeable");
    EXPECT_EQ(std::memcmp(f.address(), function_bytes, sizeof function_bytes), 0) << "the target was changed";
    calls = 0;
    EXPECT_EQ(f.call(), 42);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(tw::mod::remove_hook(f.address(), text), tw::mod::hook_refused); // nothing was placed
}

TEST(HookProtection, RemovalThatCannotWriteKeepsTheHook) {
    section_function f;
    ASSERT_TRUE(f.ready());
    std::string text;
    ASSERT_EQ(tw::mod::add_hook_callback(f.address(), count_call, 2, text), tw::mod::hook_ok) << text;
    calls = 0;
    EXPECT_EQ(f.call(), 42);
    EXPECT_EQ(calls, 1);

    ASSERT_TRUE(f.remap(false));
    EXPECT_EQ(tw::mod::remove_hook(f.address(), text), tw::mod::hook_protection);
    EXPECT_EQ(text, "memory protection at the target not changeable");
    // Still in place and still working.
    EXPECT_EQ(f.call(), 42);
    EXPECT_EQ(calls, 2);
    EXPECT_NE(std::memcmp(f.address(), function_bytes, 5), 0);
    EXPECT_EQ(tw::mod::remove_hook_callback(f.address(), count_call, 2, text), tw::mod::hook_protection);

    ASSERT_TRUE(f.remap(true));
    EXPECT_EQ(tw::mod::remove_hook(f.address(), text), tw::mod::hook_ok) << text;
    EXPECT_EQ(std::memcmp(f.address(), function_bytes, sizeof function_bytes), 0) << "the function was not restored";
    const int before = calls;
    EXPECT_EQ(f.call(), 42);
    EXPECT_EQ(calls, before);
}

} // namespace
