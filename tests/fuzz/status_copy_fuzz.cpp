// The launcher's status copy with any buffer size and any message: an exact-size buffer, so
// a byte written past the size is caught; a size below the head is refused untouched.
#include "runtime/lifecycle/status_record.hpp"
#include "tests/fuzz/fuzz_input.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tw::fuzz::fuzz_input in(data, size);
    const auto state = in.take<std::int32_t>();
    const std::uint32_t buffer_size = in.take<std::uint16_t>() % (TWMOD_STATUS_SIZE + 64);
    std::size_t n = in.left();
    const std::uint8_t* text = in.bytes(n);
    const std::string message(reinterpret_cast<const char*>(text), n);
    tw::lifecycle::set_status(state, "%s", message.c_str());

    std::vector<std::uint8_t> buffer(buffer_size, 0xEE);
    const std::int32_t r = twmod_status(buffer.empty() ? nullptr : buffer.data(), buffer_size);
    if (buffer_size < TWMOD_STATUS_HEAD_SIZE) {
        for (std::uint8_t b : buffer)
            if (b != 0xEE) std::abort();
        if (r != 0) std::abort();
        return 0;
    }
    if (r != 1) std::abort();
    mod_status copy{};
    std::memcpy(&copy, buffer.data(), buffer_size < sizeof copy ? buffer_size : sizeof copy);
    if (copy.size != (buffer_size < TWMOD_STATUS_SIZE ? buffer_size : TWMOD_STATUS_SIZE) || copy.state != state)
        std::abort();
    if (std::memchr(copy.message, 0, sizeof copy.message) == nullptr) {
        std::fprintf(stderr, "status message without its NUL\n");
        std::abort();
    }
    return 0;
}
