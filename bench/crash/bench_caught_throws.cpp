// What the crash report costs a mod that throws and catches its own exceptions: the time of
// one throw-and-catch in the test mod built without the report, then the same once a module
// with the report is loaded (its first look sees every exception of the process), and in that
// module itself. Rounds of each, alternating, medians printed side by side.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using throw_fn = long long (*)(int);

throw_fn load(const wchar_t* dll) {
    HMODULE m = LoadLibraryW(dll);
    if (m == nullptr) return nullptr;
    return reinterpret_cast<throw_fn>(reinterpret_cast<void*>(GetProcAddress(m, "crash_mod_throw_and_catch")));
}

double ns_per_throw(throw_fn f, int throws) {
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    f(throws);
    QueryPerformanceCounter(&end);
    return static_cast<double>(end.QuadPart - start.QuadPart) * 1e9 / static_cast<double>(frequency.QuadPart) / throws;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    constexpr int throws = 5000;
    constexpr int rounds = 15;
    const throw_fn plain = load(L"crash_caught_throws_unreported.dll");
    if (plain == nullptr) return 1;
    plain(200); // warm up: the first throw sets up the unwinder's tables
    std::vector<double> alone;
    for (int i = 0; i < rounds; ++i) alone.push_back(ns_per_throw(plain, throws));

    const throw_fn reported = load(L"crash_caught_throws.dll");
    if (reported == nullptr) return 1;
    reported(200);
    std::vector<double> beside, inside;
    for (int i = 0; i < rounds; ++i) {
        beside.push_back(ns_per_throw(plain, throws));
        inside.push_back(ns_per_throw(reported, throws));
    }
    std::printf("bench_caught_throws: ns per throw and catch, median of %d x %d\n", rounds, throws);
    std::printf("bench_caught_throws: no report in the process   %9.0f\n", median(alone));
    std::printf("bench_caught_throws: a report in the process    %9.0f\n", median(beside));
    std::printf("bench_caught_throws: in the module with report  %9.0f\n", median(inside));
    return 0;
}
