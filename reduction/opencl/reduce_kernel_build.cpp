// The OpenCL back end's builds of reduce_kernel: the one OpenCL C source of
// reduce_kernel.cl, embedded at build time (see CMakeLists.txt beside this
// file), with each instance's own build options.
#include <array>
#include <cstdint>
#include <string_view>

#include <pelkar/opencl_kernel.hpp>
#include "kernel_builds.hpp"
#include "kernel_instances.hpp"

namespace pelkar::kernel_builds::opencl {
namespace {

// kReduceKernelSource, the text of reduce_kernel.cl.
#include "reduce_kernel_source.inc"

// "-D TILE_SIZE=512 -D POW2=1" and so on, made at compile time from the list.
template <std::uint32_t TileSize, bool Pow2>
struct Options {
    static constexpr auto text = [] {
        std::array<char, 48> out{};
        constexpr std::string_view head = "-cl-std=CL1.2 -D TILE_SIZE=";
        std::size_t at = 0;
        for (const char c : head) out[at++] = c;
        char digits[12];
        std::size_t count = 0;
        for (std::uint32_t v = TileSize; v > 0; v /= 10) digits[count++] = static_cast<char>('0' + v % 10);
        while (count > 0) out[at++] = digits[--count];
        for (const char c : std::string_view(Pow2 ? " -D POW2=1" : " -D POW2=0")) out[at++] = c;
        return out;
    }();
    static constexpr OpenClProgram program{kReduceKernelSource, std::string_view(text.data()), "reduce_kernel"};
};

template <std::size_t... Row>
constexpr std::array<const OpenClProgram*, kRowCount> make_programs(std::index_sequence<Row...>) {
    return {&Options<row_tile_size(Row), row_pow2(Row)>::program...};
}

constexpr auto kPrograms = make_programs(std::make_index_sequence<kRowCount>{});

}  // namespace

KernelBuild reduce_kernel_build(std::uint32_t tile_size, bool pow2) {
    for (std::size_t row = 0; row < kRowCount; ++row)
        if (row_tile_size(row) == tile_size && row_pow2(row) == pow2)
            return {kOpenClBackEnd, kPrograms[row], sizeof(OpenClProgram)};
    return {kOpenClBackEnd, nullptr, 0};
}

// No fill-device kernel in OpenCL C yet: a Reducer made with fill_device on an
// OpenCL device plans as by default.
KernelBuild fill_kernel_build(std::uint32_t, bool) { return {kOpenClBackEnd, nullptr, 0}; }

}  // namespace pelkar::kernel_builds::opencl
