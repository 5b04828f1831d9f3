// A probe DLL for the stand-in game, loaded after a mod module: once the module is unloaded
// it checks that the game holds its own texts, carries no mark and runs its own per-frame
// code, and prints one "features-probe: <what> ok|FAIL <detail>" line per check.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "standin/build_descriptor.hpp"
#include "standin/game_texts.hpp"

namespace {

using namespace tw::standin;

// Counts failed checks and is the probe's return value, so 0 means that all of them passed.
int failures = 0;

// Text and line end go out in a single WriteFile, straight to the process's standard output handle
// without a buffer that would need flushing.
void say(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void check(const char* what, bool ok, const std::string& detail) {
    if (!ok) ++failures;
    say(std::string("features-probe: ") + what + (ok ? " ok" : " FAIL ") + (ok ? "" : detail));
}

// The length comes from the size field, not from a terminator, so a wrong size shows up as a wrong
// text. A null pointer becomes a visible marker for the FAIL line.
std::string text_of(const std::byte* text_object) {
    const auto* t = reinterpret_cast<const game_text*>(text_object);
    return t->data == nullptr ? std::string("<null>") : std::string(t->data, t->size);
}

// The first 16 bytes of the per-frame function as the executable has them.
constexpr unsigned char per_frame_head[16] = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20,
                                              0x48, 0x89, 0x4D, 0x10, 0x48, 0x89, 0x55, 0x18};

} // namespace

extern "C" __declspec(dllexport) int tw_standin_probe_final(void) {
    using build_fn = const build_descriptor* (*)();
    // Two modules are involved: the descriptor comes from a function exported by
    // tidewright_game.dll, while its rvas count from the base of the executable, fetched below
    // with a null name.
    HMODULE host = GetModuleHandleW(L"tidewright_game.dll");
    const auto standin_build =
        host == nullptr ? nullptr : reinterpret_cast<build_fn>(reinterpret_cast<void*>(GetProcAddress(host, "standin_build")));
    const build_descriptor* build = standin_build == nullptr ? nullptr : standin_build();
    // Without the descriptor no address is known, so the probe reports one failure and ends here.
    if (build == nullptr) {
        check("build", false, "no build descriptor");
        return failures;
    }
    const auto* base = reinterpret_cast<const std::byte*>(GetModuleHandleW(nullptr));

    // Mismatches are gathered so that one line names them all. A text left behind in structure 1,
    // text 1 would add " [1.1]=mod text 1.1"; an empty string means the check passed.
    std::string wrong;
    for (std::size_t s = 0; s < text_structure_count; ++s)
        for (std::size_t t = 0; t < 2; ++t) {
            const std::string now = text_of(base + build->text_structure_rva[s] + structure_text_offsets[t]);
            if (now != structure_texts[s][t]) wrong += " [" + std::to_string(s) + "." + std::to_string(t) + "]=" + now;
        }
    check("structure texts", wrong.empty(), wrong);

    std::uint64_t current = 0;
    std::memcpy(&current, base + build->current_text_object_pointer_rva, 8);
    // On the server the pointer is not followed and no line is printed, which the expected output
    // relies on.
    if (build->is_server == 0) {
        wrong.clear();
        const auto* object = reinterpret_cast<const std::byte*>(current);
        for (std::size_t t = 0; t < 3; ++t) {
            const std::string now = text_of(object + current_object_text_offsets[t]);
            if (now != current_object_texts[t]) wrong += " [" + std::to_string(t) + "]=" + now;
        }
        check("current object texts", wrong.empty(), wrong);
    }

    wrong.clear();
    // A mark sits at table start + i * stride + mark offset. i is widened to std::size_t first so
    // the product is not computed in 32 bits. Any value but 0 counts as a mark left behind.
    for (std::uint32_t i = 0; i < build->markable_object_count; ++i) {
        std::uint64_t mark = 0;
        std::memcpy(&mark, base + build->markable_object_table_rva + std::size_t{i} * build->markable_object_stride +
                               markable_object_mark_offset, 8);
        if (mark != 0) wrong += " object " + std::to_string(i);
    }
    check("marks", wrong.empty(), wrong);

    // A hook overwrites the start of its target, so comparing the first 16 bytes is enough to see
    // one that was not removed.
    const bool code_ok = std::memcmp(base + build->per_frame_function_rva, per_frame_head, sizeof per_frame_head) == 0;
    check("per-frame code", code_ok, "patched");
    return failures;
}
