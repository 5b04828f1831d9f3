// A stand-in mod module for the log tests: a DLL with its own copy of the log runtime.
#include "runtime/log/log.hpp"
#include "tw/mod.hpp"

#include <cstring>

extern "C" {

__declspec(dllexport) void test_module_set_prefix(const char* prefix) {
    tw::log::set_log_prefix(prefix, std::strlen(prefix));
}

__declspec(dllexport) void test_module_log(const char* text) {
    tw::mod::log("%s", text);
}

__declspec(dllexport) int test_module_open_console() {
    static const char title[] = "Tidewright Mods";
    return tw::log::open_console(title, sizeof title - 1) ? 1 : 0;
}

__declspec(dllexport) void test_module_remove_ctrl_handler() {
    tw::log::remove_console_ctrl_handler();
}

} // extern "C"
