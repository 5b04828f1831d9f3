// tw::mod::module_folder: where the mod's own DLL lies, for the files a mod keeps beside it.
#include <windows.h>

#include <string>

#include "runtime/log/log_line.hpp"
#include "tw/mod.hpp"

// The linker's name for the start of this module's image: its HMODULE, known without a call
// that could wait for the loader.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace tw::mod {

std::string module_folder() {
    try {
        // Paths may be longer than MAX_PATH; a full buffer means the name was cut.
        std::wstring path(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length = GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path.data(),
                                                    static_cast<DWORD>(path.size()));
            if (length == 0) return {};
            if (length < path.size()) {
                path.resize(length);
                break;
            }
            if (path.size() >= 32768) return {};
            path.resize(path.size() * 2);
        }
        const std::size_t separator = path.find_last_of(L"\\/");
        if (separator == std::wstring::npos) return {};
        // A drive's root keeps its backslash: "C:" alone is the drive's current folder.
        path.resize(separator > 0 && path[separator - 1] == L':' ? separator + 1 : separator);
        return log::to_utf8(path);
    } catch (...) {
        return {}; // out of memory
    }
}

} // namespace tw::mod
