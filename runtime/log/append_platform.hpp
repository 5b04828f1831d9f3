#pragma once
// Whether the platform places every append of a file opened for appending at the end, whole.
// Windows does, so lines need no lock between processes there. Wine does not (it asks for the
// size, then writes at that offset), so lines of different writers can overwrite each other:
// there the log file's append lock is taken around every line. Wine is recognised at run time
// by ntdll's wine_get_version export, looked up once per module by a thread that does not
// hold the loader's lock, and cached.
namespace tw::log {

// Whether module (a module handle) exports wine_get_version. Waits for the loader's lock.
bool exports_wine_version(const void* module) noexcept;

// Looks the platform up from ntdll, once per module; later calls return at once. Call only
// where the loader's lock is not held (the worker thread, before its first line).
void learn_append_platform() noexcept;

// For tests only: the answer learnt from this module instead of ntdll (this program's own
// executable answers "Windows", ntdll under Wine "Wine"). Replaces any earlier answer.
void learn_append_platform_from(const void* module) noexcept;

// True under Wine, and while the platform is not known yet (lines logged from DllMain, say):
// the lock is the sound choice on both platforms. Reads the cached answer only: safe on any
// thread, under the loader's lock too.
bool appends_need_lock() noexcept;

} // namespace tw::log
