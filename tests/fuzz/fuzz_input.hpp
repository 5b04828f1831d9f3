#pragma once
// Reading typed values out of a fuzzer's input bytes; past the end every value is 0.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tw::fuzz {

class fuzz_input {
public:
    fuzz_input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T>
    T take() {
        T value{};
        const std::size_t n = sizeof(T) < size_ - used_ ? sizeof(T) : size_ - used_;
        if (n != 0) std::memcpy(&value, data_ + used_, n);
        used_ += n;
        return value;
    }
    std::uint8_t byte() { return take<std::uint8_t>(); }
    // The next count bytes (fewer at the end).
    const std::uint8_t* bytes(std::size_t& count) {
        if (count > size_ - used_) count = size_ - used_;
        const std::uint8_t* p = data_ + used_;
        used_ += count;
        return p;
    }
    std::size_t left() const { return size_ - used_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t used_ = 0;
};

} // namespace tw::fuzz
