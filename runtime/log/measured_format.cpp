/*
 * Builds a message in two runs of format_printf over the same format: the first only counts bytes,
 * the second writes into a string of exactly that size. The variadic entry point hands its va_list
 * down, two independent argument sources are made from it, and format_measured_from does the work.
 * The second run is correct only if its source yields the same values in the same order as the
 * first.
 */
#include "runtime/log/measured_format.hpp"

#include "runtime/log/printf_engine.hpp"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <type_traits>

namespace tw::log {

namespace {

class counting_sink final : public format_sink {
public:
    void put(const char*, std::size_t count) override { add(count); }
    void fill(char, std::size_t count) override { add(count); }
    std::uint64_t total() const { return total_; }

private:
    // The sum sticks at UINT64_MAX instead of wrapping: a wrapped total could look small, pass the
    // max_message_bytes check and give a buffer far too short for the text.
    void add(std::uint64_t count) { total_ = count > UINT64_MAX - total_ ? UINT64_MAX : total_ + count; }
    std::uint64_t total_ = 0;
};

// Stores into a buffer of the measured size; never past its end.
class buffer_sink final : public format_sink {
public:
    buffer_sink(char* buffer, std::size_t size) : next_(buffer), room_(size) {}
    void put(const char* bytes, std::size_t count) override {
        // If the second pass yields more than the first measured, for instance because a string
        // argument grew in between, the surplus is dropped here.
        count = count < room_ ? count : room_;
        std::memcpy(next_, bytes, count);
        advance(count);
    }
    void fill(char c, std::size_t count) override {
        count = count < room_ ? count : room_;
        std::memset(next_, c, count);
        advance(count);
    }

private:
    void advance(std::size_t count) {
        next_ += count;
        room_ -= count;
    }
    char* next_;
    std::size_t room_;
};

// The arguments of a call, from a copy of its va_list.
class va_arguments final : public format_arguments {
public:
    explicit va_arguments(std::va_list args) { va_copy(list_, args); }
    // A memberwise copy would end the same va_list twice, so copying is ruled out.
    va_arguments(const va_arguments&) = delete;
    va_arguments& operator=(const va_arguments&) = delete;
    ~va_arguments() { va_end(list_); }

    // Signed values are sign-extended to 64 bits, so an int of -1 arrives as all ones;
    // narrow_signed later casts the bits back to the type the modifier names.
    std::uintmax_t integer(length_modifier length, bool is_signed) override {
        switch (length) {
        case length_modifier::l:
            return is_signed ? static_cast<std::uintmax_t>(va_arg(list_, long)) : va_arg(list_, unsigned long);
        case length_modifier::ll:
            return is_signed ? static_cast<std::uintmax_t>(va_arg(list_, long long)) : va_arg(list_, unsigned long long);
        case length_modifier::j: return va_arg(list_, std::uintmax_t);
        case length_modifier::z: return va_arg(list_, std::size_t);
        case length_modifier::t: return static_cast<std::uintmax_t>(va_arg(list_, std::ptrdiff_t));
        default: // int, and hh and h, which arrive promoted to int
            return is_signed ? static_cast<std::uintmax_t>(va_arg(list_, int)) : va_arg(list_, unsigned);
        }
    }
    int int_value() override { return va_arg(list_, int); }
    unsigned wide_char() override {
        // wint_t is promoted to int where it is narrower (Windows' 16-bit wint_t).
        if constexpr (sizeof(std::wint_t) < sizeof(int)) return static_cast<unsigned>(va_arg(list_, int));
        else return static_cast<unsigned>(va_arg(list_, std::wint_t));
    }
    double real() override { return va_arg(list_, double); }
    long double long_real() override { return va_arg(list_, long double); }
    const char* text() override { return va_arg(list_, const char*); }
    const wchar_t* wide_text() override { return va_arg(list_, const wchar_t*); }
    const void* pointer() override { return va_arg(list_, const void*); }

private:
    std::va_list list_;
};

} // namespace

std::string format_measured_from(const char* format, format_arguments& measure, format_arguments& fill) {
    if (format == nullptr) return {};
    try {
        counting_sink counter;
        if (!format_printf(counter, format, measure) || counter.total() > max_message_bytes) return {};
        std::string text(static_cast<std::size_t>(counter.total()), '\0');
        buffer_sink out(text.data(), text.size());
        // The result needs no check: whether a format is rejected depends on its characters alone,
        // and the measuring pass has already accepted them.
        format_printf(out, format, fill);
        return text;
    } catch (const std::bad_alloc&) {
        // A message there is no memory for cannot be built: like one too long, it is empty.
        return {};
    }
}

std::string format_measured_v(const char* format, std::va_list args) {
    // Reading a va_list uses it up, so each pass gets its own copy, both taken before either is
    // read.
    va_arguments measure(args);
    va_arguments fill(args);
    return format_measured_from(format, measure, fill);
}

std::string format_measured(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    // The text is kept in a local because va_end must run in this function before it returns.
    std::string text = format_measured_v(format, args);
    va_end(args);
    return text;
}

} // namespace tw::log
