#pragma once
// Helpers of the module tests: a temporary folder per test, the log file's lines, the
// status record, loading a mod module into this process.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process_runner.hpp"
#include "tw/launcher.h"

namespace module_test {

using namespace test_support;

// A fresh folder below the process's temporary folder, made the process's TMP and TEMP so
// that the log of every module loaded afterwards goes there.
std::filesystem::path use_fresh_temp_folder(const std::string& name);

// The log file's lines without their "HH:MM:SS " time part (each checked for its form).
std::vector<std::string> read_log_lines(const std::filesystem::path& folder);

// A loaded mod module and its exports.
struct loaded_module {
    HMODULE handle = nullptr;
    twmod_name_fn name = nullptr;
    twmod_status_fn status = nullptr;
    twmod_service_fn service = nullptr;
    twmod_shutdown_fn shutdown = nullptr;
};
loaded_module load_module(const std::wstring& dll);

mod_status read_status(const loaded_module& m);
// Polls until the state is no longer -1 (or the time runs out) and returns the record.
mod_status wait_for_published_status(const loaded_module& m, std::uint32_t timeout_ms = 30000);

std::wstring own_executable_path();

} // namespace module_test
