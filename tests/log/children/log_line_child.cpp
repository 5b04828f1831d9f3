// Logs lines through the runtime under whatever name it was copied to, then ends:
//   log_line_child [count]
#include "runtime/log/log_names.hpp"
#include "tests/log/support/test_folder.hpp"
#include "tw/mod.hpp"

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    const int count = argc > 1 ? _wtoi(argv[1]) : 1;
    wchar_t own[1024] = {};
    const DWORD n = GetModuleFileNameW(nullptr, own, 1024);
    const std::string name = tw::log_test::to_utf8(std::wstring(tw::log::executable_file_name({own, n})));
    for (int i = 0; i < count; ++i) tw::mod::log("child %s line %d", name.c_str(), i);
    return 0;
}
