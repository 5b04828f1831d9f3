// What the module's own thread-local storage costs against the C++ run-time's (libgcc's, kept
// under a threads-library key), which this executable uses: one thread_local access, and one
// throw and catch (the run-time's exception state is thread-local), side by side in one run.
//   build/bin/bench_thread_local.exe   (under cmake/wine-run.sh)
#include <windows.h>

#include <cstdio>

#include "bench/cxx_runtime/thread_local_work.hpp"
#include "bench/support/bench_clock.hpp"

namespace {

using work_fn = long long (*)(int);

work_fn export_of(HMODULE m, const char* name) {
    return m == nullptr ? nullptr : reinterpret_cast<work_fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

void row(const char* what, int repetitions, work_fn in_exe, work_fn in_module) {
    in_exe(repetitions / 10); // the first use sets up each side's storage and the unwinder's tables
    in_module(repetitions / 10);
    const double exe_ns = bench_clock::median_ns(repetitions, [&](int n) { in_exe(n); });
    const double module_ns = bench_clock::median_ns(repetitions, [&](int n) { in_module(n); });
    std::printf("bench_thread_local: %-22s %10.1f %10.1f\n", what, exe_ns, module_ns);
}

} // namespace

int main() {
    const HMODULE m = LoadLibraryW(L"bench_thread_local_mod.dll");
    const work_fn accesses = export_of(m, "bench_tls_accesses");
    const work_fn throws = export_of(m, "bench_tls_throws");
    if (accesses == nullptr || throws == nullptr) return 1;
    std::printf("bench_thread_local: ns per operation, median of 7 (C++ run-time's storage in the executable, the module's own)\n");
    std::printf("bench_thread_local: %-22s %10s %10s\n", "", "run-time", "module");
    row("thread_local access", 1000000, thread_local_work::accesses, accesses);
    row("throw and catch", 5000, thread_local_work::throws, throws);
    return 0;
}
