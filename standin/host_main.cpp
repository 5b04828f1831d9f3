// The stand-in game's host DLL: the executables' entry point jumps into standin_main with
// their build descriptor, and their text-assign function jumps into standin_assign_text.
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "standin/build_descriptor.hpp"
#include "standin/console_output.hpp"
#include "standin/game_thread.hpp"
#include "standin/game_world.hpp"
#include "standin/launcher.hpp"
#include "standin/launcher_options.hpp"

namespace {

using namespace tw::standin;

constexpr int exit_bad_command_line = 2;
constexpr int exit_game_failed = 3;
constexpr unsigned first_frame_wait_ms = 5000;

// Set once the first frame has run and before the launcher loads any DLL, so a probe called by the
// launcher finds it filled.
const build_descriptor* running_build = nullptr;
// Points to a local of standin_main and is cleared when the launcher returns;
// standin_game_thread_id then answers 0 again.
const game_thread* running_game = nullptr;
// How long the end's check waits for the game thread's next frame on a busy machine.
constexpr unsigned last_frame_wait_ms = 5000;

// Reads the headers of the mapped image, so base must be the module's load address.
std::uint32_t image_size(const std::byte* base) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    return nt->OptionalHeader.SizeOfImage;
}

// Every location of the descriptor lies inside the image.
const char* check_descriptor(const build_descriptor* build, const std::byte* base) {
    if (build == nullptr) return "no build descriptor";
    // The layout is settled before any other field is used: with a different version or size, the
    // offsets of the RVAs below could not be relied on.
    if (build->magic != build_descriptor_magic || build->version != build_descriptor_version ||
        build->size != sizeof(build_descriptor))
        return "build descriptor of another layout";
    const std::uint64_t size = image_size(base);
    // An RVA of 0 counts as not filled in. The sum is 64-bit: 0xFFFFFFF8 + 16 stays above the
    // image size, where 32 bits would wrap to 8 and pass.
    auto inside = [&](std::uint32_t rva, std::uint64_t length) { return rva != 0 && rva + length <= size; };
    bool ok = inside(build->per_frame_function_rva, build->per_frame_function_size) &&
              inside(build->text_assign_function_rva, 6) &&
              inside(build->current_text_object_pointer_rva, 8) &&
              inside(build->markable_object_class_rva, 8) && inside(build->frame_counter_rva, 8) &&
              inside(build->arithmetic_function_rva, build->arithmetic_function_size) &&
              inside(build->arithmetic_result_rva, 8) && inside(build->frame_result_rva, 8) &&
              inside(build->markable_object_table_rva,
                     std::uint64_t{build->markable_object_count} * build->markable_object_stride) &&
              (build->is_server != 0 || inside(build->text_object_class_rva, 8));
    // Every text structure must fit with its full size, since set-up writes into each of them.
    for (std::uint32_t rva : build->text_structure_rva) ok = ok && inside(rva, build->text_structure_size);
    return ok ? nullptr : "build descriptor names a location outside the image";
}

std::vector<std::wstring> command_line_words() {
    std::vector<std::wstring> words;
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return words;
    // Word 0 is the program's own name, so the options start at 1.
    for (int i = 1; i < count; ++i) words.emplace_back(argv[i]);
    // CommandLineToArgvW returns the pointers and strings as one block, so a single LocalFree
    // releases everything; the words were copied out before.
    LocalFree(argv);
    return words;
}

} // namespace

// Runs on the thread of whoever calls the executable's assign function, so the locking is left to
// assign_game_text.
extern "C" __declspec(dllexport) void* standin_assign_text(void* text_object, const char* text) {
    return assign_game_text(text_object, text);
}

// For probe DLLs: the running build's descriptor, null before the game has started.
extern "C" __declspec(dllexport) const build_descriptor* standin_build(void) { return running_build; }

// For probe DLLs: the game thread's id, 0 before the game has started.
extern "C" __declspec(dllexport) std::uint32_t standin_game_thread_id(void) {
    return running_game != nullptr ? running_game->id() : 0;
}

extern "C" __declspec(dllexport) __attribute__((noreturn)) void standin_main(const build_descriptor* build) {
    // Keeps the C runtime from turning a line feed into CR LF on stdout, in line with the bare
    // line feeds that out_line writes directly.
    _setmode(_fileno(stdout), _O_BINARY);
    auto* base = reinterpret_cast<std::byte*>(GetModuleHandleW(nullptr));

    // The descriptor is checked before the world is set up, because set-up writes to the RVAs it
    // names.
    const char* reason = check_descriptor(build, base);
    // The last test supplies a text when set-up fails without giving a reason, so that a failure
    // cannot slip past the check below.
    if (reason == nullptr && !set_up_game_world(base, *build, &reason) && reason == nullptr)
        reason = "game world not set up";
    if (reason != nullptr) {
        out_line("standin: error: %s", reason);
        ExitProcess(exit_game_failed);
    }

    // Parsed only after the world stands: with both a bad descriptor and a bad command line, the
    // process ends with 3, not 2.
    const options_result parsed = parse_launcher_options(command_line_words());
    if (!parsed.ok) {
        out_line("standin: error: %s", parsed.error.c_str());
        out_line("standin: usage: %s [--run-ms N] [--no-shutdown] [--no-unload] [--unload-always] "
                 "[--stop-order I,J,...] [--after-ms N] [--ready-ms N] [--gone-ms N] [--] DLL...",
                 build->is_server ? "server64.exe" : "tidewright64.exe");
        ExitProcess(exit_bad_command_line);
    }
    const launcher_options& options = parsed.options;

    // Lives in this frame until the process ends. The launcher and the exports use it only by
    // reference, so it must not move.
    game_thread game;
    auto* frame = reinterpret_cast<game_thread::frame_function>(base + build->per_frame_function_rva);
    auto* counter = reinterpret_cast<const volatile std::uint64_t*>(base + build->frame_counter_rva);
    auto* result = reinterpret_cast<volatile std::uint64_t*>(base + build->frame_result_rva);
    // The launcher starts only after a frame has run, so mods are loaded into a game that is
    // already going.
    if (!game.start(frame, counter, result, first_frame_wait_ms)) {
        out_line("standin: error: the game thread ran no frame");
        // ExitProcess does not unwind, so the destructor of game is skipped; its join could wait
        // forever on a thread stuck in its first frame.
        ExitProcess(exit_game_failed);
    }
    running_build = build;
    running_game = &game;
    out_line("standin: start build=%s base=0x%016llx run_ms=%llu shutdown=%s unload=%s",
             build->is_server ? "server" : "client",
             static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(base)),
             static_cast<unsigned long long>(options.run_ms), options.call_shutdown ? "yes" : "no",
             options.unload ? "yes" : "no");

    // The exit code is kept, not used at once, because a game thread that no longer runs overrides
    // it below.
    int exit_code = run_launcher(options, game_view{base, *build});
    running_game = nullptr;
    // A game thread that died at an unload (or hangs in a mod's code) fails the run; one that
    // hangs could not be joined, so the process ends without.
    if (!game.runs_frames(last_frame_wait_ms)) {
        out_line("standin: error: the game thread is not running frames at the end");
        out_line("standin: end exit=%d frames=%llu", exit_game_stopped, static_cast<unsigned long long>(*counter));
        ExitProcess(static_cast<UINT>(exit_game_stopped));
    }
    // Joined before the last line is printed, so the frame count reported there is final.
    game.stop();
    out_line("standin: end exit=%d frames=%llu", exit_code, static_cast<unsigned long long>(*counter));
    ExitProcess(static_cast<UINT>(exit_code));
}
