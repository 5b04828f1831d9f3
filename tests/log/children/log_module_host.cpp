// A host process for two stand-in mod modules (log_module_a.dll and log_module_b.dll beside
// it), each with its own copy of the log runtime:
//   log_module_host interleave <lines>   A and B log in turns from one thread; both are
//                                        unloaded; A is loaded again as a late module
//   log_module_host stress <threads> <lines>   <threads> threads per module log at once
// Exit codes: 0 done, 2 bad arguments, 3 a module did not load, 4 a module did not unload.
#include "tests/log/children/test_module_api.hpp"
#include "tests/log/support/test_folder.hpp"

#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

using tw::log_test::test_module;

int interleave(const std::wstring& folder, int lines) {
    test_module a = tw::log_test::load_test_module(folder + L"log_module_a.dll");
    test_module b = tw::log_test::load_test_module(folder + L"log_module_b.dll");
    if (!a.loaded() || !b.loaded()) return 3;
    a.set_prefix("mod_a");
    b.set_prefix("mod_b");
    for (int i = 0; i < lines; ++i) {
        const std::string text = "line " + std::to_string(i);
        a.log(text.c_str());
        b.log(text.c_str());
    }
    FreeLibrary(a.handle);
    FreeLibrary(b.handle);
    if (GetModuleHandleW(L"log_module_a.dll") != nullptr || GetModuleHandleW(L"log_module_b.dll") != nullptr)
        return 4;

    test_module late = tw::log_test::load_test_module(folder + L"log_module_a.dll");
    if (!late.loaded()) return 3;
    late.set_prefix("mod_late");
    late.log("late line");
    return 0;
}

int stress(const std::wstring& folder, int threads, int lines) {
    test_module modules[2] = {tw::log_test::load_test_module(folder + L"log_module_a.dll"),
                              tw::log_test::load_test_module(folder + L"log_module_b.dll")};
    if (!modules[0].loaded() || !modules[1].loaded()) return 3;
    const std::string pid = std::to_string(GetCurrentProcessId());
    modules[0].set_prefix(("mod_a_" + pid).c_str());
    modules[1].set_prefix(("mod_b_" + pid).c_str());

    const HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> workers;
    for (auto& module : modules)
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&module, t, lines, go] {
                WaitForSingleObject(go, INFINITE);
                for (int i = 0; i < lines; ++i) {
                    // A line long enough that a torn write shows, with a check tail.
                    const std::string text = "t" + std::to_string(t) + " n" + std::to_string(i) + " " +
                                             std::string(40, 'x') + " end";
                    module.log(text.c_str());
                }
            });
    SetEvent(go);
    for (auto& w : workers) w.join();
    CloseHandle(go);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring folder = tw::log_test::executable_folder();
    if (argc >= 3 && std::wcscmp(argv[1], L"interleave") == 0) return interleave(folder, _wtoi(argv[2]));
    if (argc >= 4 && std::wcscmp(argv[1], L"stress") == 0) return stress(folder, _wtoi(argv[2]), _wtoi(argv[3]));
    return 2;
}
