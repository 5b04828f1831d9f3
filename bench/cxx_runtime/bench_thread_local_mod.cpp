// The mod module side of bench_thread_local: the same work on the module's own thread-local
// storage and guards.
#include "bench/cxx_runtime/thread_local_work.hpp"
#include "tw/mod.hpp"

void tw_mod_start() {}
void tw_mod_stop() {}

extern "C" __declspec(dllexport) long long bench_tls_accesses(int n) { return thread_local_work::accesses(n); }
extern "C" __declspec(dllexport) long long bench_tls_throws(int n) { return thread_local_work::throws(n); }
