// The log's formatter with any format bytes and arguments: the input's first line is the
// format, the rest feeds the arguments each directive asks for. Checks that both passes
// agree on the length, that %n writes nothing, and that no directive reads or writes outside
// what it was given (the sanitizers watch).
#include "runtime/log/measured_format.hpp"
#include "runtime/log/printf_engine.hpp"
#include "tests/fuzz/fuzz_input.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using tw::log::format_arguments;
using tw::log::length_modifier;

// Messages above this are measured but not built: the fuzzer's memory limit is not the
// formatter's.
constexpr std::uint64_t build_limit = 1u << 24;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "formatter invariant broken: %s\n", what);
    std::abort();
}

// Texts the arguments point at: exact-size heap copies, so reading past a text's end (or a
// precision-bounded text's precision) is caught.
struct argument_pool {
    std::vector<std::vector<char>> texts;
    std::vector<std::vector<wchar_t>> wide_texts;
    int canary = 0x5a5a5a5a;
};

class fuzz_arguments final : public format_arguments {
public:
    fuzz_arguments(const std::uint8_t* data, std::size_t size, argument_pool& pool) : in_(data, size), pool_(pool) {}

    std::uintmax_t integer(length_modifier, bool) override { return in_.take<std::uint64_t>(); }
    int int_value() override {
        // Mostly small (widths that get built), sometimes anything at all.
        const auto v = in_.take<std::int32_t>();
        return (in_.byte() & 0xF) == 0 ? v : v % (1 << 16);
    }
    unsigned wide_char() override { return in_.take<std::uint32_t>(); }
    double real() override { return in_.take<double>(); }
    long double long_real() override {
        std::uint8_t bytes[sizeof(long double)] = {};
        std::size_t n = 10;
        const std::uint8_t* p = in_.bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = p[i];
        long double v;
        std::memcpy(&v, bytes, sizeof v);
        return v;
    }
    const char* text() override {
        const std::uint8_t pick = in_.byte();
        if (pick == 0xFF) return nullptr;
        return pool_.texts[pick % pool_.texts.size()].data();
    }
    const wchar_t* wide_text() override {
        const std::uint8_t pick = in_.byte();
        if (pick == 0xFF) return nullptr;
        return pool_.wide_texts[pick % pool_.wide_texts.size()].data();
    }
    const void* pointer() override {
        // %n gets the canary's address: it must never change.
        return (in_.byte() & 1) != 0 ? static_cast<const void*>(&pool_.canary) : nullptr;
    }

private:
    tw::fuzz::fuzz_input in_;
    argument_pool& pool_;
};

class counting_sink final : public tw::log::format_sink {
public:
    void put(const char*, std::size_t n) override { total += n; }
    void fill(char, std::size_t n) override { total += n; }
    std::uint64_t total = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t format_end = 0;
    while (format_end < size && data[format_end] != '\n') ++format_end;
    const std::string format(reinterpret_cast<const char*>(data), format_end); // ends at a NUL, if any
    const std::uint8_t* rest = data + (format_end < size ? format_end + 1 : size);
    const std::size_t rest_size = size - (rest - data);

    argument_pool pool;
    // Texts from the argument bytes: a few exact-size, NUL-terminated slices.
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t from = rest_size == 0 ? 0 : (i * 37) % rest_size;
        const std::size_t count = rest_size - from < 24 ? rest_size - from : 24;
        std::vector<char> text(rest + from, rest + from + count);
        text.push_back('\0');
        pool.texts.push_back(text);
        std::vector<wchar_t> wide;
        for (std::size_t j = 0; j + 1 < count; j += 2)
            wide.push_back(static_cast<wchar_t>(rest[from + j] | (rest[from + j + 1] << 8) |
                                                (sizeof(wchar_t) > 2 ? (rest[from + j] & 0x11) << 16 : 0)));
        wide.push_back(0);
        pool.wide_texts.push_back(wide);
    }

    counting_sink counter;
    bool accepted = false;
    {
        fuzz_arguments args(rest, rest_size, pool);
        accepted = tw::log::format_printf(counter, format.c_str(), args);
    }
    if (pool.canary != 0x5a5a5a5a) broken("%n wrote");
    if (!accepted || counter.total > build_limit) return 0;

    fuzz_arguments measure(rest, rest_size, pool), fill(rest, rest_size, pool);
    const std::string text = tw::log::format_measured_from(format.c_str(), measure, fill);
    if (text.size() != counter.total) broken("the built text differs from the measured length");
    if (pool.canary != 0x5a5a5a5a) broken("%n wrote");
    return 0;
}
