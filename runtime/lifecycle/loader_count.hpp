#pragma once
// The loader's count of references to this module, to tell when the launcher has let it go
// without twmod_shutdown: the module's own threads hold references of their own
// (runtime/core/module_references.hpp), so the launcher's are what the loader counts beyond
// those.
//
// Windows offers no call that reads the count. The loader keeps it in the module's entry of its
// list (LdrFindEntryForAddress): as a 16-bit count in the entry itself up to Windows 7 (and in
// Wine), in the entry's dependency node from Windows 8 on. Which field is live is not guessed
// from the version but measured: calibrate takes one reference and gives it back, and keeps the
// field that followed both steps exactly. When none did (a loader of another layout), the count
// is unknown and the module stays loaded until the process ends: safe, only not tidy.
#include <cstdint>

#include <windows.h>

namespace tw::lifecycle {

class loader_count {
public:
    // Finds the module's loader entry and its live count field. Not under the loader's lock (it
    // takes and gives back a reference). False when no field can be trusted.
    bool calibrate(HMODULE module) noexcept;
    // True when every reference the loader counts is one of the module's own (the launcher,
    // and anyone else, has let the module go). False when not, or not known at this moment.
    bool only_own_references_left() const noexcept;

private:
    std::uint32_t read() const noexcept;

    const volatile std::uint16_t* short_count_ = nullptr; // in the entry (Windows 7, Wine)
    const volatile std::uint32_t* node_count_ = nullptr;  // in the dependency node (Windows 8+)
};

} // namespace tw::lifecycle
