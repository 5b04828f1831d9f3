/*
 * Decides whether the running executable is the build a mapping describes. verify_game locates the
 * main module, picks the client or server mapping by file name, then optionally compares the
 * file's digest and the bytes at the mapped addresses. Progress is recorded in report_, and the
 * first failure ends the run with a reason; the state returned by match() follows from
 * report_.verified.
 */
#include "runtime/game/game_verification.hpp"

#include <windows.h>

#include <cwctype>

#include "runtime/game/byte_pattern.hpp"
#include "runtime/game/game_mapping.hpp"
#include "runtime/game/memory_check.hpp"
#include "runtime/game/shared_digest.hpp"

namespace tw::game {
namespace {

constexpr DWORD module_path_capacity = 1040;
constexpr std::uint64_t mapping_entry_count = game_mapping_rows;

std::wstring main_module_path() {
    wchar_t buffer[module_path_capacity] = {};
    const DWORD n = GetModuleFileNameW(nullptr, buffer, module_path_capacity);
    // A result equal to the capacity means the path was cut off, so it is treated as unreadable
    // and not used in part.
    if (n == 0 || n >= module_path_capacity) return {};
    return std::wstring(buffer, n);
}

} // namespace

bool is_server_executable(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towlower(c));
    return name == L"server64.exe";
}

// Relies on verify_game holding lock_ and having set module_base, since it writes to report_
// without locking.
bool check_entry(game_context& context, const char* name, std::uint32_t rva, const char* signature,
                 std::uint64_t signature_length) {
    verify_report& report = context.report_;
    if (const auto pattern = parse_pattern(signature, signature_length)) {
        // The rva belongs to the mapping chosen for this build, so it is added directly, without
        // resolve's client-to-server translation.
        const auto* address = static_cast<const std::uint8_t*>(report.module_base) + rva;
        const std::uint64_t m = pattern->bytes.size();
        if (is_readable(address, m) && matches_at(*pattern, address, m)) {
            ++report.signatures_matched;
            return true;
        }
    }
    report.reason = std::string("signature does not match: ") + name;
    return false;
}

bool game_context::verify_game(bool check_digest, bool check_signatures) {
    checked_lock guard(lock_);
    // Whatever way the check ends, the mod's calls learn its outcome (before the lock goes).
    struct publish_match {
        game_context& context;
        ~publish_match() {
            // publish is declared after guard and so destroyed first; this also runs when an
            // exception leaves the function.
            context.match_.store(context.report_.verified ? game_match::matched : game_match::unmatched);
        }
    } publish{*this};
    // Success is kept: later calls skip the checks, while a call after a failure starts over with
    // a fresh report.
    if (report_.verified) return true;

    report_ = verify_report{};
    report_.signatures_total = mapping_entry_count;

    HMODULE module = GetModuleHandleW(nullptr);
    if (module == nullptr) {
        report_.reason = "main module not found";
        return false;
    }
    report_.module_base = module;

    report_.exe_path = main_module_path();
    if (report_.exe_path.empty()) {
        report_.reason = "path of the main module not readable";
        return false;
    }
    report_.is_server = is_server_executable(report_.exe_path);
    translate_.store(report_.is_server, std::memory_order_relaxed);
    // The release store pairs with the acquire load in resolve, so a thread that sees this base
    // also sees translate_ as set above.
    game_base_.store(module, std::memory_order_release);
    const game_mapping& mapping = report_.is_server ? server_mapping : client_mapping;

    if (!check_digest) {
        report_.digest_checked = false;
        report_.digest_ok = true;
    } else {
        report_.digest_checked = true;
        std::string digest, error;
        // Hashed by the first module of the process; later ones take it from the shared
        // record once it validates for the file as it is now.
        if (!shared_file_digest(report_.exe_path, digest, error)) {
            report_.reason = "SHA-256 not computable: " + error;
            return false;
        }
        report_.digest_ok = digest.size() == 64 && digest == mapping.expected_digest;
        if (!report_.digest_ok) {
            report_.reason = "SHA-256 does not match the mapping (running binary: " + digest + ")";
            return false;
        }
    }

    if (check_signatures) {
        report_.signatures_checked = true;
        report_.signatures_total = mapping_entry_count;
        // Entries before a mismatch stay counted in signatures_matched, while signatures_ok and
        // verified are not set.
        for (const mapping_entry& entry : mapping.entries) {
            if (!check_entry(*this, entry.name.data(), entry.rva, entry.signature.data(), entry.signature.size()))
                return false;
        }
        report_.signatures_ok = true;
    }

    report_.verified = true;
    report_.reason.clear();
    return true;
}

verify_report game_context::copy_report() {
    checked_lock guard(lock_);
    return report_;
}

} // namespace tw::game
