/*
 * Loads a DLL and resolves its four exports by name into function pointers, which a caller may use
 * once loaded() is true.
 */
#pragma once
// Loading a stand-in mod module (log_module_a.dll, log_module_b.dll) and reaching its exports.
#include <windows.h>

#include <string>

namespace tw::log_test {

// Copies share one module reference and nothing here frees it; after the caller's FreeLibrary the
// pointers dangle, though loaded() still says true.
struct test_module {
    HMODULE handle = nullptr;
    void (*set_prefix)(const char*) = nullptr;
    void (*log)(const char*) = nullptr;
    int (*open_console)() = nullptr;
    void (*remove_ctrl_handler)() = nullptr;

    bool loaded() const { return handle != nullptr && set_prefix && log && open_console && remove_ctrl_handler; }
};

template <typename F>
F module_export(HMODULE module, const char* name) {
    // F must match the export's real signature, since GetProcAddress carries no type to check.
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

inline test_module load_test_module(const std::wstring& path) {
    test_module m;
    m.handle = LoadLibraryW(path.c_str());
    if (m.handle == nullptr) return m;
    m.set_prefix = module_export<void (*)(const char*)>(m.handle, "test_module_set_prefix");
    m.log = module_export<void (*)(const char*)>(m.handle, "test_module_log");
    m.open_console = module_export<int (*)()>(m.handle, "test_module_open_console");
    m.remove_ctrl_handler = module_export<void (*)()>(m.handle, "test_module_remove_ctrl_handler");
    return m;
}

} // namespace tw::log_test
