#pragma once
// The state the log line, the log file and the console of one module share. Each mod module
// has its own copy; all of it is constant-initialised and lives until the module unloads.
#include "runtime/core/checked_mutex.hpp"

namespace tw::log {

// Serialises this module's lines and guards console_out, the log prefix and the session
// check. Never held while a line is logged from inside it: it is not recursive.
extern constinit tw::checked_mutex log_lock;

// This module's console output handle (a HANDLE), null while it has no usable console.
// Set only by open_console, read by emit_line, never closed.
extern constinit void* console_out;

} // namespace tw::log
