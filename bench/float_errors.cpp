// pelkar_float_errors: how far a plain float sum lands from the correctly
// rounded one, in units in the last place of the correct sum, on 2^24 random
// values of three distributions: an OpenMP `parallel for simd` reduction on
// the host (2 threads and all cores), and the tile-tree float sum on each
// Vulkan device (lavapipe here). Prints a Markdown table.
#include <omp.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/reducer.hpp>
#include <pelkar/vulkan_kernel.hpp>

namespace {

// float_tree_sum[] (glslc's words).
#include "float_tree_sum_image.inc"

constexpr std::size_t kCount = std::size_t{1} << 24;
constexpr std::uint32_t kTiles = 64;

std::vector<float> values_of(int distribution) {
    std::mt19937_64 random(2027 + distribution);
    std::vector<float> values(kCount);
    for (float& v : values) {
        const std::uint64_t r = random();
        const auto significand = static_cast<float>(r >> 40);  // 24 random bits
        switch (distribution) {
        case 0: v = std::ldexp(significand, -24); break;  // uniform in [0, 1)
        case 1:                                           // mixed signs, sizes 2^-10 to 2^10: much cancels
            v = std::ldexp(significand, static_cast<int>(r % 21) - 34) * ((r >> 8) & 1 ? 1.0f : -1.0f);
            break;
        default:  // wide exponent range, 2^-60 to 2^60, both signs
            v = std::ldexp(significand, static_cast<int>(r % 121) - 84) * ((r >> 8) & 1 ? 1.0f : -1.0f);
        }
    }
    return values;
}

float openmp_simd_sum(const std::vector<float>& values, int team) {
    float sum = 0;
    const float* const data = values.data();
#pragma omp parallel for simd reduction(+ : sum) num_threads(team)
    for (std::size_t i = 0; i < values.size(); ++i) sum += data[i];
    return sum;
}

// The tile-tree sum on `on`; its 64 tile sums added in order on the host.
float tree_sum(const pelkar::accelerator& on, const std::vector<float>& values) {
    static const pelkar::KernelBuild build{pelkar::kVulkanBackEnd, float_tree_sum, sizeof float_tree_sum};
    static const pelkar::Kernel kernel{"float_tree_sum", 512, 512, std::span(&build, 1)};
    const pelkar::accelerator_view view = on.get_default_view();
    pelkar::array data(static_cast<int>(values.size()), values, view);
    std::vector<float> sums(kTiles);
    const pelkar::array_view<std::uint32_t> input = pelkar::array_view<float>(data).reinterpret_as<std::uint32_t>();
    pelkar::array_view<std::uint32_t> output(static_cast<int>(kTiles), reinterpret_cast<std::uint32_t*>(sums.data()));
    const std::uint32_t params[4] = {static_cast<std::uint32_t>(input.binding_position()),
                                     static_cast<std::uint32_t>(output.binding_position()),
                                     static_cast<std::uint32_t>(values.size()), kTiles};
    pelkar::launch(view, kernel, {static_cast<int>(kTiles), 512}, input, output, std::as_bytes(std::span(params)));
    output.synchronize();
    float sum = 0;
    for (const float s : sums) sum += s;
    return sum;
}

// |got - exact| in units of the last place of `exact`.
double ulps(float got, float exact) {
    if (std::isnan(got) || std::isinf(got)) return INFINITY;
    const int exponent = std::ilogb(exact);
    const double ulp = std::ldexp(1.0, std::max(exponent, -126) - 23);
    return std::fabs(static_cast<double>(got) - static_cast<double>(exact)) / ulp;
}

}  // namespace

int main() {
    try {
        const char* names[] = {"uniform in [0, 1)", "mixed signs, 2^-10 to 2^10", "wide exponents, 2^-60 to 2^60"};
        const int all_cores = omp_get_max_threads();
        std::vector<pelkar::accelerator> vulkan;
        for (const auto& a : pelkar::accelerator::get_all())
            if (std::string(a.get_device_path()).rfind("vulkan:", 0) == 0) vulkan.push_back(a);
        std::printf("| values (2^24) | correctly rounded sum | OpenMP simd, 2 threads | OpenMP simd, %d threads |",
                    all_cores);
        for (const auto& a : vulkan) {
            const std::string description(a.get_description());
            std::printf(" tile tree, %s |", description.substr(0, description.find(" (")).c_str());
        }
        std::printf("\n|---|---|---|---|");
        for (std::size_t i = 0; i < vulkan.size(); ++i) std::printf("---|");
        std::printf("\n");
        pelkar::Reducer exact(pelkar::accelerator("host").get_default_view());
        for (int d = 0; d < 3; ++d) {
            const std::vector<float> values = values_of(d);
            pelkar::array data(static_cast<int>(kCount), values, pelkar::accelerator("host").get_default_view());
            const float correct = exact.reduce(pelkar::array_view<float>(data));
            std::printf("| %s | %.9g | %.1f ulps | %.1f ulps |", names[d], correct,
                        ulps(openmp_simd_sum(values, 2), correct), ulps(openmp_simd_sum(values, all_cores), correct));
            for (const auto& a : vulkan) std::printf(" %.1f ulps |", ulps(tree_sum(a, values), correct));
            std::printf("\n");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelkar_float_errors: %s\n", e.what());
        return 1;
    }
    return 0;
}
