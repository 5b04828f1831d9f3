#pragma once
// The outcome of the last check of the running game against the embedded mapping.
#include <cstdint>
#include <string>

namespace tw::game {

struct verify_report {
    bool verified = false;           // the last verification succeeded
    bool is_server = false;          // the running executable is the dedicated server
    bool digest_checked = false;     // the file digest was computed and compared
    bool digest_ok = false;          // the digest matched, or no digest check was asked for
    bool signatures_checked = false; // the signature pass was asked for and began
    bool signatures_ok = false;      // the pass ran over every entry and all matched
    const void* module_base = nullptr; // load address of the main module found
    std::wstring exe_path;           // full path of the running executable
    std::uint64_t signatures_matched = 0;
    std::uint64_t signatures_total = 0;
    std::string reason;              // why the verification failed; empty after a success
};

} // namespace tw::game
