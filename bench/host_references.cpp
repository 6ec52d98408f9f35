#include "bench/host_references.hpp"

#include <omp.h>

#include <cstddef>
#include <cstdint>

#include "cpu/team_pinning.hpp"
#include "cpu/vector_width.hpp"

namespace bench {
namespace {

// Several independent accumulators, so that the loop waits on loads and not on
// the latency of one chain of vector adds: 32 lanes are four AVX2 registers.
constexpr std::size_t kLanes = 32;

[[PELKAR_VECTOR_CLONES gnu::noinline]]
std::uint32_t chunk_sum(const std::uint32_t* values, std::size_t count) {
    std::uint32_t lanes[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes)
        for (std::size_t k = 0; k < kLanes; ++k) lanes[k] += values[i + k];
    std::uint32_t sum = 0;
    for (; i < count; ++i) sum += values[i];
    for (std::size_t k = 0; k < kLanes; ++k) sum += lanes[k];
    return sum;
}

// The host emulation pins its team, one thread per processor; the
// references' teams are pinned the same way, so that all three are measured
// on equal terms.
const pelkar::cpu::TeamPinning& pinning() {
    static const pelkar::cpu::TeamPinning placement;
    return placement;
}

void pin_team_member() {
    const auto team = static_cast<std::uint32_t>(omp_get_num_threads());
    if (pinning().applies_to(team)) pinning().pin_member(static_cast<std::uint32_t>(omp_get_thread_num()));
}

}  // namespace

std::uint32_t openmp_simd_sum(std::span<const std::uint32_t> values, int threads) {
    const std::uint32_t* const data = values.data();
    const std::size_t count = values.size();
    std::uint32_t sum = 0;
    const pelkar::cpu::TeamPinning::CallerRestore restore(pinning(), static_cast<std::uint32_t>(threads));
#pragma omp parallel num_threads(threads)
    {
        pin_team_member();
        // What `parallel for simd reduction(+ : sum)` does, after the pinning.
#pragma omp for simd reduction(+ : sum)
        for (std::size_t i = 0; i < count; ++i) sum += data[i];
    }
    return sum;
}

std::uint32_t read_ceiling_sum(std::span<const std::uint32_t> values, int threads) {
    const std::size_t count = values.size();
    std::uint32_t sum = 0;
    const pelkar::cpu::TeamPinning::CallerRestore restore(pinning(), static_cast<std::uint32_t>(threads));
#pragma omp parallel num_threads(threads) reduction(+ : sum)
    {
        pin_team_member();
        const auto worker = static_cast<std::size_t>(omp_get_thread_num());
        const auto team = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t begin = count * worker / team;
        const std::size_t end = count * (worker + 1) / team;
        sum += chunk_sum(values.data() + begin, end - begin);
    }
    return sum;
}

}  // namespace bench
