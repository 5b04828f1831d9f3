// A probe DLL for the stand-in game: loads copies of the idle test mod (digest_share_mod_<i>.dll
// beside it), each with its own copy of the runtime, and between the loads changes the game's
// file or the process's shared digest record as TW_DIGEST_SCENARIO says:
//   together      four modules loaded back to back, before any has checked the game
//   one_by_one    three modules, each loaded once the one before has checked the game
//   write_time    two; before the second, the executable's last write time moves on by 1 s
//   grown         two; before the second, one byte is appended to the executable
//   replaced      two; before the second, the executable is renamed and a copy of it (the same
//                 bytes, size and write time, another file) is put at its path
//   garbled=<offset>  two; before the second, one byte of the record at that offset is flipped
//   forged        two; before the first, a record is planted that names the executable as it
//                 is but holds another digest and no valid check
//   squatted      two; before the first, an event takes the record's name, so there is none
// Prints one "digest_module: index=I state=S" line per module, then
//   digest_record: present=P valid=V hashes=N digest=<hex>   (the record, for the file now)
//   digest_file: <hex>                                      (sha256_file of the file now)
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/game/file_digest.hpp"
#include "runtime/game/shared_digest.hpp"
#include "runtime/game/shared_digest_record.hpp"
#include "tw/launcher.h"

namespace {

using namespace tw::game;

void out(const std::string& line) {
    DWORD written = 0;
    const std::string text = line + "\n";
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::wstring exe_path() {
    wchar_t path[1040] = {};
    GetModuleFileNameW(nullptr, path, 1040);
    return path;
}

std::wstring folder_of(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\') + 1); }

struct loaded_mod {
    HMODULE module = nullptr;
    int state = TWMOD_STATE_NOT_PUBLISHED;
};

HMODULE load_mod(int index) {
    return LoadLibraryW((folder_of(exe_path()) + L"digest_share_mod_" + std::to_wstring(index) + L".dll").c_str());
}

// Its first published state; NOT_PUBLISHED when none came within the deadline.
int first_state(HMODULE module) {
    const auto status =
        reinterpret_cast<twmod_status_fn>(reinterpret_cast<void*>(GetProcAddress(module, TWMOD_EXPORT_STATUS)));
    if (status == nullptr) return TWMOD_STATE_NOT_PUBLISHED;
    const ULONGLONG deadline = GetTickCount64() + 30000;
    mod_status s{};
    while (GetTickCount64() < deadline) {
        if (status(&s, sizeof s) == 1 && s.state != TWMOD_STATE_NOT_PUBLISHED) return s.state;
        Sleep(1);
    }
    return TWMOD_STATE_NOT_PUBLISHED;
}

void stop(loaded_mod& m) {
    const auto shutdown =
        reinterpret_cast<twmod_shutdown_fn>(reinterpret_cast<void*>(GetProcAddress(m.module, TWMOD_EXPORT_SHUTDOWN)));
    if (shutdown != nullptr) shutdown();
    FreeLibrary(m.module);
}

// The record's section, mapped with its lock held, for planting and garbling.
class raw_record {
public:
    raw_record() {
        wchar_t name[64];
        shared_digest_lock_name(GetCurrentProcessId(), name, 64);
        lock_ = CreateMutexW(nullptr, FALSE, name);
        shared_digest_section_name(GetCurrentProcessId(), name, 64);
        section_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(shared_digest_record),
                                      name);
        if (lock_ != nullptr) WaitForSingleObject(lock_, 10000);
        if (section_ != nullptr) view_ = MapViewOfFile(section_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(shared_digest_record));
    }
    ~raw_record() {
        if (view_ != nullptr) UnmapViewOfFile(view_);
        if (lock_ != nullptr) ReleaseMutex(lock_);
        // The handles stay open: the section must not go with them while no module holds it.
    }
    std::uint8_t* bytes() const { return static_cast<std::uint8_t*>(view_); }

private:
    HANDLE lock_ = nullptr;
    HANDLE section_ = nullptr;
    void* view_ = nullptr;
};

file_identity identity_now(const std::wstring& path) {
    file_identity id;
    const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    if (file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info)) {
        id.volume_serial = info.dwVolumeSerialNumber;
        id.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        id.last_write_time = (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                             info.ftLastWriteTime.dwLowDateTime;
    }
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return id;
}

bool change_between(const std::string& scenario, const std::wstring& path) {
    if (scenario == "write_time") {
        const HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
        FILETIME written{};
        bool ok = file != INVALID_HANDLE_VALUE && GetFileTime(file, nullptr, nullptr, &written);
        ULARGE_INTEGER t{{written.dwLowDateTime, written.dwHighDateTime}};
        t.QuadPart += 10000000;
        written = {t.LowPart, t.HighPart};
        ok = ok && SetFileTime(file, nullptr, nullptr, &written);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        return ok;
    }
    if (scenario == "grown") {
        const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD written = 0;
        const bool ok = file != INVALID_HANDLE_VALUE && WriteFile(file, "+", 1, &written, nullptr) && written == 1;
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        return ok;
    }
    if (scenario == "replaced") {
        const std::wstring moved = path + L".moved";
        return MoveFileW(path.c_str(), moved.c_str()) && CopyFileW(moved.c_str(), path.c_str(), TRUE);
    }
    if (scenario.rfind("garbled=", 0) == 0) {
        const std::size_t offset = std::strtoul(scenario.c_str() + 8, nullptr, 10);
        const raw_record record;
        if (record.bytes() == nullptr || offset >= sizeof(shared_digest_record)) return false;
        record.bytes()[offset] ^= 0x5A;
        return true;
    }
    return true;
}

void plant_forged(const std::wstring& path) {
    const raw_record record;
    if (record.bytes() == nullptr) return;
    shared_digest_record forged{};
    forged.magic = shared_digest_magic;
    forged.version = shared_digest_version;
    forged.size = sizeof(shared_digest_record);
    forged.process_id = GetCurrentProcessId();
    forged.identity = identity_now(path);
    std::memset(forged.digest, 0xAB, sizeof forged.digest);
    std::memcpy(record.bytes(), &forged, sizeof forged);
}

} // namespace

extern "C" __declspec(dllexport) int tw_standin_probe(void) {
    const char* value = std::getenv("TW_DIGEST_SCENARIO");
    const std::string scenario = value != nullptr ? value : "";
    const std::wstring path = exe_path();
    std::vector<loaded_mod> mods;

    if (scenario == "together") {
        for (int i = 0; i < 4; ++i) mods.push_back({load_mod(i)});
        for (auto& m : mods) m.state = m.module != nullptr ? first_state(m.module) : TWMOD_STATE_NOT_PUBLISHED;
    } else {
        if (scenario == "forged") plant_forged(path);
        if (scenario == "squatted") {
            wchar_t name[64];
            shared_digest_section_name(GetCurrentProcessId(), name, 64);
            if (CreateEventW(nullptr, TRUE, FALSE, name) == nullptr) out("digest_change: failed");
        }
        const int count = scenario == "one_by_one" ? 3 : 2;
        for (int i = 0; i < count; ++i) {
            if (i == 1 && !change_between(scenario, path)) out("digest_change: failed");
            loaded_mod m{load_mod(i)};
            m.state = m.module != nullptr ? first_state(m.module) : TWMOD_STATE_NOT_PUBLISHED;
            mods.push_back(m);
        }
    }
    for (std::size_t i = 0; i < mods.size(); ++i)
        out("digest_module: index=" + std::to_string(i) + " state=" + std::to_string(mods[i].state));

    const shared_digest_state record = read_shared_digest(path);
    out("digest_record: present=" + std::to_string(record.present) + " valid=" + std::to_string(record.valid_for_path) +
        " hashes=" + std::to_string(record.hash_passes) + " digest=" + record.digest_hex);
    std::string digest, error;
    sha256_file(path, digest, error);
    out("digest_file: " + digest);

    for (auto& m : mods)
        if (m.module != nullptr) stop(m);
    if (scenario == "replaced") {
        // Put the running image's own file back, for the launcher's look at the code on disk.
        DeleteFileW(path.c_str());
        MoveFileW((path + L".moved").c_str(), path.c_str());
    }
    return 0;
}
