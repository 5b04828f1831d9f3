// A probe DLL for the stand-in game: the launcher calls tw_standin_probe after loading every
// DLL and tw_standin_probe_final after the mod modules are unloaded. It checks the running
// game against the data tables (folder in TW_STANDIN_DATA), independently of the generator,
// and prints one "probe-check: <name> ok|FAIL <detail>" line per check. Its result is the
// number of failed checks.
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "standin/build_descriptor.hpp"
#include "standin/game_texts.hpp"
#include "tests/standin/game_data_files.hpp"
#include "tests/support/standin_game.hpp"

namespace {

using namespace tw::standin;
using namespace tw::standin_test;

// Failed checks of the current probe call. check() raises it, and both exported functions set it
// to zero on entry and return it, so the final probe's result leaves out failures of the first.
int failures = 0;

// Writes the finished line with one WriteFile to the process's output handle, so nothing stays
// behind in a stdio buffer of this DLL.
void say(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the whole text would need. A 3000-character text is therefore
    // clamped to 1022, the index of its terminator, which the newline then replaces; 1023 bytes
    // are written.
    if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
    line[n] = '\n';
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(n + 1), &written, nullptr);
}

void check(const char* name, bool ok, const std::string& detail) {
    if (!ok) ++failures;
    say("probe-check: %s %s %s", name, ok ? "ok" : "FAIL", detail.c_str());
}

std::string hex(std::uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
    return b;
}

// Committed, not a guard page, and with one of the wanted protections over [p, p+n).
bool memory_is(const void* p, std::size_t n, DWORD wanted) {
    // Goes region by region, because a range can cross pages with different states or protections
    // and one query describes only a run of equal pages. Each region touched must pass. With n of
    // 0 nothing is queried and the result is true.
    auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t end = at + n;
    while (at < end) {
        MEMORY_BASIC_INFORMATION mbi{};
        if (VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof mbi) == 0) return false;
        if (mbi.State != MEM_COMMIT || (mbi.Protect & PAGE_GUARD) || !(mbi.Protect & wanted)) return false;
        // BaseAddress is rounded down to a page, so the next step starts from it and not from the
        // current address. With at = 0x1234 in a region at 0x1000 of size 0x2000, the next query
        // is at 0x3000.
        at = reinterpret_cast<std::uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
    }
    return true;
}

// The base protections are separate bits, so a mask lists alternatives and memory_is accepts a
// page having one of them. Execute-only pages are in none of the three masks, so memory that
// passes as executable can also be read, which the byte comparisons need.
constexpr DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD executable = PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
// Copy-on-write counts as writable: data pages of a loaded image can stay in that state until
// their first write.
constexpr DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

std::wstring exe_path() {
    wchar_t path[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
    return path;
}

// Compares the last 12 characters of the path without case, so a longer file name with that ending
// also counts as the server. The size test keeps the pointer arithmetic inside the string.
bool running_server() {
    const std::wstring path = exe_path();
    const std::wstring tail = L"server64.exe";
    return path.size() >= tail.size() &&
           _wcsicmp(path.c_str() + path.size() - tail.size(), tail.c_str()) == 0;
}

std::string data_dir() {
    char dir[MAX_PATH * 2] = {};
    const DWORD n = GetEnvironmentVariableA("TW_STANDIN_DATA", dir, sizeof dir);
    // For a value that does not fit, the call returns the needed size and not the copied length.
    // That case and an unset variable both give an empty string, on which load_data fails.
    return n > 0 && n < sizeof dir ? std::string(dir) : std::string();
}

// The executable's base, not this DLL's. RVAs are added to it, so the checks hold wherever the
// image is loaded.
std::byte* image_base() { return reinterpret_cast<std::byte*>(GetModuleHandleW(nullptr)); }

using standin_probe::running_build;

// Filled once by load_data and only read by the checks. They name addresses by client RVA and pass
// them through here(), so one list of constants serves both builds.
struct game_data {
    bool server = false;
    std::vector<mapping_row> mapping;
    std::vector<translation_row> translation;

    // This build's RVA of a client RVA; 0 when it has none.
    std::uint32_t here(std::uint32_t client_rva) const {
        // The client uses its RVAs as they are. On the server a missing translation becomes 0, and
        // adding that to image_base() would point at the image header, so a caller must not take 0
        // for a real location.
        if (!server) return client_rva;
        return translate(translation, client_rva).value_or(0);
    }
};

bool load_data(game_data& data) {
    data.server = running_server();
    const std::string dir = data_dir();
    std::string error;
    // The reads stop at the first failure, so error is not overwritten by a later one. Both probes
    // return at once when this gives false, leaving one failed "data" check and a result of 1.
    const bool ok = !dir.empty() &&
                    read_translation(dir + "\\rva_translation.tsv", data.translation, error) &&
                    read_mapping(dir + (data.server ? "\\server_mapping.tsv" : "\\client_mapping.tsv"),
                                 !data.server, data.mapping, error);
    check("data", ok, dir.empty() ? std::string("TW_STANDIN_DATA not set") : ok ? dir : error);
    return ok;
}

// Compares the descriptor from running_build() with values worked out here from the translation
// table, so the two sources must agree.
void check_descriptor(const game_data& data, const build_descriptor* b) {
    if (b == nullptr) {
        check("descriptor", false, "standin_build gave no descriptor");
        return;
    }
    const std::uint32_t structures[4] = {0xCEFDD0, 0xCF5F60, 0xCF41C0, 0xCEFE40};
    // The tests against 0 matter on the server: if an RVA had no translation, here() would give 0,
    // and a descriptor that also holds 0 would otherwise compare equal.
    bool ok = b->is_server == (data.server ? 1u : 0u) && b->per_frame_function_rva == data.here(0x8DC720) &&
              b->text_assign_function_rva == data.here(0x8DC780) &&
              b->current_text_object_pointer_rva == data.here(0xCF6100) &&
              b->markable_object_class_rva == data.here(0xCF6200) && b->frame_counter_rva == data.here(0xCF6300) &&
              b->markable_object_table_rva == data.here(0xCF6400) && b->markable_object_count == 8 &&
              b->markable_object_stride == 256 && b->text_structure_size >= 48 &&
              b->text_object_class_rva == (data.server ? 0u : 0xB792A0u) &&
              b->per_frame_function_rva != 0 && b->arithmetic_function_rva == data.here(0x8DC7A0) &&
              b->arithmetic_result_rva == data.here(0xCF6310) && b->frame_result_rva == data.here(0xCF6318) &&
              b->arithmetic_function_rva != 0;
    for (int i = 0; i < 4; ++i) ok = ok && b->text_structure_rva[i] == data.here(structures[i]) && b->text_structure_rva[i] != 0;
    check("descriptor", ok, "per_frame=" + hex(b->per_frame_function_rva) + " assign=" + hex(b->text_assign_function_rva));
}

void check_signatures(const game_data& data) {
    std::size_t matched = 0;
    std::string first_bad;
    for (const mapping_row& row : data.mapping) {
        const std::byte* at = image_base() + row.rva;
        // The protection test comes before any byte is read, since a wrong RVA could point at
        // unmapped memory and crash the game. When it fails, the loop below does not start.
        bool ok = memory_is(at, 16, executable);
        // A negative signature entry matches any byte; the others are compared as values from 0 to
        // 255. The loop ends at the first mismatch.
        for (std::size_t i = 0; ok && i < 16; ++i)
            ok = row.signature[i] < 0 || static_cast<int>(at[i]) == row.signature[i];
        if (ok)
            ++matched;
        else if (first_bad.empty())
            first_bad = " first_mismatch=" + row.name;
    }
    // An empty mapping would match 0 of 0 rows, so at least one match is required.
    check("signatures", matched == data.mapping.size() && matched > 0,
          "matched=" + std::to_string(matched) + " total=" + std::to_string(data.mapping.size()) + first_bad);
}

void check_frame_counter(const game_data& data) {
    // volatile makes each poll read memory again, as the value is changed by code outside this
    // function.
    const auto* counter = reinterpret_cast<const volatile std::uint64_t*>(image_base() + data.here(0xCF6300));
    if (!memory_is(const_cast<const std::uint64_t*>(counter), 8, writable)) {
        check("frame_counter", false, "not writable memory");
        return;
    }
    const std::uint64_t first = *counter;
    std::uint64_t last = first;
    // Polls up to 100 times with 10 ms sleeps and stops at the first change, so a running game
    // passes quickly and a stalled one fails after about a second or more.
    for (int i = 0; i < 100 && last == first; ++i) {
        Sleep(10);
        last = *counter;
    }
    check("frame_counter", last > first, "from=" + std::to_string(first) + " to=" + std::to_string(last));
}

bool text_is(const std::byte* object, const char* expected) {
    if (!memory_is(object, sizeof(game_text), readable)) return false;
    game_text t;
    std::memcpy(&t, object, sizeof t);
    // The comparison includes the terminator: "Probe Harbour" has size 13, and 14 bytes are
    // checked. Testing the size first also keeps memcmp inside expected.
    return t.data != nullptr && t.size == std::strlen(expected) && memory_is(t.data, t.size + 1, readable) &&
           std::memcmp(t.data, expected, t.size + 1) == 0;
}

void check_structures(const game_data& data) {
    // The same RVAs in the same order as in check_descriptor. The position also selects the row of
    // structure_texts, so the lists must change together.
    const std::uint32_t structures[4] = {0xCEFDD0, 0xCF5F60, 0xCF41C0, 0xCEFE40};
    int good = 0;
    for (int s = 0; s < 4; ++s) {
        const std::byte* base = image_base() + data.here(structures[s]);
        const bool ok = data.here(structures[s]) != 0 && memory_is(base, 48, writable) &&
                        text_is(base + 16, structure_texts[s][0]) && text_is(base + 32, structure_texts[s][1]);
        good += ok ? 1 : 0;
    }
    check("structure_texts", good == 4, "good=" + std::to_string(good) + " of 4");
}

// The builds have opposite expectations. The server must hold a null pointer and have no
// translation for the class; the client must point to a readable object of 360 bytes with the
// right class word and texts.
void check_current_object(const game_data& data) {
    std::uint64_t pointer = 0;
    std::memcpy(&pointer, image_base() + data.here(0xCF6100), 8);
    if (data.server) {
        const bool no_class = !translate(data.translation, 0xB792A0).has_value();
        check("current_object", pointer == 0 && no_class,
              "pointer=" + hex(pointer) + (no_class ? " class has no server counterpart" : " class translates"));
        return;
    }
    const auto* object = reinterpret_cast<const std::byte*>(pointer);
    bool ok = pointer != 0 && memory_is(object, 360, readable);
    std::uint64_t class_word = 0;
    if (ok) std::memcpy(&class_word, object, 8);
    // The class word is an absolute address, so the image base is added to the RVA before
    // comparing. Earlier failures short-circuit this, so object[313] is read only from memory
    // already found readable.
    ok = ok && class_word == reinterpret_cast<std::uintptr_t>(image_base() + 0xB792A0) &&
         memory_is(image_base() + 0xB792A0, 8, readable) && object[313] == std::byte{0};
    for (int t = 0; ok && t < 3; ++t) ok = text_is(object + current_object_text_offsets[t], current_object_texts[t]);
    check("current_object", ok, "pointer=" + hex(pointer) + " class=" + hex(class_word));
}

void check_markable_objects(const game_data& data) {
    const auto expected_class = reinterpret_cast<std::uintptr_t>(image_base() + data.here(0xCF6200));
    const std::byte* table = image_base() + data.here(0xCF6400);
    int good = 0;
    // The whole table of 8 * 256 = 2048 bytes is tested once, which covers the reads in the loop.
    // Entry 3, for example, starts at 768 and has its mark at 984. If the test fails, good stays
    // 0.
    if (memory_is(table, 8 * 256, writable))
        for (int i = 0; i < 8; ++i) {
            std::uint64_t first = 0, mark = 1;
            std::memcpy(&first, table + i * 256, 8);
            std::memcpy(&mark, table + i * 256 + 216, 8);
            good += first == expected_class && mark == 0 ? 1 : 0;
        }
    check("markable_objects", good == 8, "good=" + std::to_string(good) + " of 8");
}

void check_text_assign(const game_data& data) {
    using assign_fn = void* (*)(void*, const char*);
    const std::uint32_t rva = data.here(0x8DC780);
    auto* assign = reinterpret_cast<assign_fn>(image_base() + rva);
    auto* destination = image_base() + data.here(0xCEFDD0) + 16;
    // Must come before the calls below: a missing translation would leave assign pointing at the
    // image header.
    if (rva == 0 || !memory_is(reinterpret_cast<void*>(assign), 6, executable)) {
        check("text_assign", false, "no code at " + hex(rva));
        return;
    }
    // Calls the game's own function on a live text, the first one of structure 0. check_structures
    // expects the original there, so it has to run before this or after the text is put back.
    assign(destination, "Probe Harbour");
    const bool replaced = text_is(destination, "Probe Harbour");
    assign(destination, structure_texts[0][0]);
    const bool restored = text_is(destination, structure_texts[0][0]);
    check("text_assign", replaced && restored,
          std::string("replaced=") + (replaced ? "yes" : "no") + " restored=" + (restored ? "yes" : "no"));
}

// The bytes of [rva, rva+n) in the executable file.
bool file_bytes(std::uint32_t rva, std::size_t n, std::vector<unsigned char>& out) {
    HANDLE f = CreateFileW(exe_path().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    // Succeeds only on a full read, so a header or section cut off by the end of the file counts
    // as a failure.
    auto read_at = [&](std::uint64_t offset, void* buffer, DWORD size) {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        DWORD got = 0;
        return SetFilePointerEx(f, at, nullptr, FILE_BEGIN) && ReadFile(f, buffer, size, &got, nullptr) &&
               got == size;
    };
    bool ok = false;
    IMAGE_DOS_HEADER dos{};
    IMAGE_NT_HEADERS64 nt{};
    if (read_at(0, &dos, sizeof dos) && read_at(dos.e_lfanew, &nt, sizeof nt)) {
        // The section table begins right after the optional header, whose size is taken from the
        // file because it can differ from the size of the structure declared here.
        const std::uint64_t table = dos.e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                                    nt.FileHeader.SizeOfOptionalHeader;
        for (unsigned i = 0; i < nt.FileHeader.NumberOfSections && !ok; ++i) {
            IMAGE_SECTION_HEADER s{};
            if (!read_at(table + i * sizeof s, &s, sizeof s)) break;
            // The whole range must lie in the section's bytes on disk; a zero-filled tail exists
            // only in memory. With VirtualAddress 0x1000, RVA 0x1010 is read at PointerToRawData +
            // 0x10.
            if (rva >= s.VirtualAddress && rva + n <= s.VirtualAddress + s.SizeOfRawData) {
                out.resize(n);
                ok = read_at(s.PointerToRawData + (rva - s.VirtualAddress), out.data(), static_cast<DWORD>(n));
            }
        }
    }
    CloseHandle(f);
    return ok;
}

// Compares the function in memory with the executable on disk, so a patch still in place shows as
// a difference. The RVA comes from the tables, but the length comes from the descriptor.
void check_per_frame_bytes(const game_data& data) {
    const build_descriptor* b = running_build();
    const std::uint32_t rva = data.here(0x8DC720);
    const std::size_t n = b != nullptr ? b->per_frame_function_size : 0;
    std::vector<unsigned char> disk;
    const std::byte* memory = image_base() + rva;
    // Without a descriptor n is 0 and the first test fails. The order also ensures that disk is
    // filled and memory is readable before memcmp uses them.
    const bool ok = n >= 16 && file_bytes(rva, n, disk) && memory_is(memory, n, executable) &&
                    std::memcmp(disk.data(), memory, n) == 0;
    check("per_frame_bytes", ok, "rva=" + hex(rva) + " bytes=" + std::to_string(n));
}

} // namespace

extern "C" __declspec(dllexport) int tw_standin_probe(void) {
    failures = 0;
    game_data data;
    if (!load_data(data)) return failures;
    check_descriptor(data, running_build());
    check_signatures(data);
    check_frame_counter(data);
    check_structures(data);
    check_current_object(data);
    check_markable_objects(data);
    check_text_assign(data);
    check_per_frame_bytes(data);
    return failures;
}

// Loads the tables again, as no data is kept between the two calls, and then repeats just the
// checks that show the per-frame function matches the disk and frames are still being counted.
extern "C" __declspec(dllexport) int tw_standin_probe_final(void) {
    failures = 0;
    game_data data;
    if (!load_data(data)) return failures;
    check_per_frame_bytes(data);
    check_frame_counter(data);
    return failures;
}
