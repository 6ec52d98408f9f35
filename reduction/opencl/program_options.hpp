// The build options of one instance of an OpenCL kernel, made at compile
// time: "-cl-std=<standard> -D TILE_SIZE=<B> -D <variant>=<0|1>".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pelkar::kernel_builds::opencl {

inline constexpr std::size_t kProgramOptionsSize = 64;

constexpr std::array<char, kProgramOptionsSize> program_options(std::string_view standard, std::uint32_t tile_size,
                                                                std::string_view variant, bool value) {
    std::array<char, kProgramOptionsSize> out{};
    std::size_t at = 0;
    const auto put = [&](std::string_view text) {
        for (const char c : text) out[at++] = c;
    };
    put("-cl-std=");
    put(standard);
    put(" -D TILE_SIZE=");
    char digits[12] = {};
    std::size_t count = 0;
    for (std::uint32_t v = tile_size; v > 0; v /= 10) digits[count++] = static_cast<char>('0' + v % 10);
    while (count > 0) out[at++] = digits[--count];
    put(" -D ");
    put(variant);
    put(value ? "=1" : "=0");
    return out;
}

}  // namespace pelkar::kernel_builds::opencl
