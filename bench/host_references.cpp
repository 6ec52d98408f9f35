#include "host_references.hpp"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <pelkar/cpu/team_pinning.hpp>
#include <pelkar/cpu/vector_width.hpp>

namespace bench {
namespace {

// `Streams` parts of the chunk read side by side, `Lanes` words of each per
// step: several independent accumulators, so that the loop waits on loads and
// not on the latency of one chain of vector adds (64 words in flight are eight
// AVX2 registers). With `Ahead`, each step also asks for each part's words
// that many bytes on.
template <std::size_t Streams, std::size_t Ahead = 0>
[[gnu::always_inline]] inline std::uint32_t streams_sum(const std::uint32_t* values, std::size_t count) {
    constexpr std::size_t kLanes = 64 / Streams;
    const std::size_t part = count / Streams / kLanes * kLanes;
    std::uint32_t lanes[Streams][kLanes] = {};
    for (std::size_t i = 0; i < part; i += kLanes) {
        if constexpr (Ahead > 0)
            for (std::size_t s = 0; s < Streams; ++s) __builtin_prefetch(values + s * part + i + Ahead / 4);
        for (std::size_t s = 0; s < Streams; ++s)
            for (std::size_t k = 0; k < kLanes; ++k) lanes[s][k] += values[s * part + i + k];
    }
    std::uint32_t sum = 0;
    for (std::size_t i = Streams * part; i < count; ++i) sum += values[i];
    for (std::size_t s = 0; s < Streams; ++s)
        for (std::size_t k = 0; k < kLanes; ++k) sum += lanes[s][k];
    return sum;
}

// Stretches parts of the chunk read side by side a unit of `Unit` words of
// each at a time, into 16 lanes per part: how the host emulation's kernels
// read a run of their input in input order (kStretches = 4 stretches in
// accel/host/host_device.hpp, per step of each a tile's unit: what its
// threads read with one four-word load each, 1,024 words for the 256-thread
// tiles of the fill-device plan's shape that the operator kernels take).
template <std::size_t Stretches, std::size_t Unit>
[[gnu::always_inline]] inline std::uint32_t stretches_of_units_sum(const std::uint32_t* values, std::size_t count) {
    constexpr std::size_t kLanes = 16;
    const std::size_t part = count / Stretches / Unit * Unit;
    std::uint32_t lanes[Stretches][kLanes] = {};
    for (std::size_t i = 0; i < part; i += Unit)
        for (std::size_t s = 0; s < Stretches; ++s)
            for (std::size_t k = 0; k < Unit; ++k) lanes[s][k % kLanes] += values[s * part + i + k];
    std::uint32_t sum = 0;
    for (std::size_t i = Stretches * part; i < count; ++i) sum += values[i];
    for (std::size_t s = 0; s < Stretches; ++s)
        for (std::size_t k = 0; k < kLanes; ++k) sum += lanes[s][k];
    return sum;
}

[[PELKAR_VECTOR_CLONES gnu::noinline]] std::uint32_t chunk_sum(const std::uint32_t* values, std::size_t count,
                                                               ReadStrategy strategy) {
    switch (strategy) {
    case ReadStrategy::one_stream: return streams_sum<1>(values, count);
    case ReadStrategy::four_streams: return streams_sum<4>(values, count);
    case ReadStrategy::eight_streams: return streams_sum<8>(values, count);
    case ReadStrategy::prefetch: return streams_sum<1, 2048>(values, count);
    case ReadStrategy::two_streams_prefetch: return streams_sum<2, 2048>(values, count);
    case ReadStrategy::four_streams_prefetch: return streams_sum<4, 1024>(values, count);
    case ReadStrategy::four_stretches_of_1024_words: return stretches_of_units_sum<4, 1024>(values, count);
    }
    return 0;
}

constexpr std::size_t kLayoutTiles = 64, kLayoutBlock = 1024, kLayoutRoundsAtOnce = 8;

// Eight lanes: one AVX2 register.
typedef std::uint32_t Lanes __attribute__((vector_size(8 * sizeof(std::uint32_t))));

// Rounds [round, round + G) of one tile: G blocks kLayoutTiles blocks apart,
// read side by side, `way` says how.
template <LayoutWay way, std::size_t G>
[[gnu::always_inline]] inline void add_rounds(const std::uint32_t* p, Lanes* lanes) {
    constexpr std::size_t kStride = kLayoutTiles * kLayoutBlock;
    if constexpr (way == LayoutWay::lanes_in_memory) {
        auto* const words = reinterpret_cast<std::uint32_t*>(lanes);
        for (std::size_t l = 0; l < kLayoutBlock; l += 64)
            for (std::size_t g = 0; g < G; ++g)
                for (std::size_t k = 0; k < 64; ++k) words[k] += p[g * kStride + l + k];
    } else if constexpr (way == LayoutWay::one_register) {
        Lanes x, y;
        for (std::size_t l = 0; l < kLayoutBlock; l += 8) {
            std::memcpy(&x, p + l, sizeof x);
            for (std::size_t g = 1; g < G; ++g) {
                std::memcpy(&y, p + g * kStride + l, sizeof y);
                x += y;
            }
            lanes[0] += x;
        }
    } else {
        Lanes a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3], x;
        for (std::size_t l = 0; l < kLayoutBlock; l += 64)
            for (std::size_t g = 0; g < G; ++g)
                for (std::size_t k = 0; k < 64; k += 32) {
                    const std::uint32_t* q = p + g * kStride + l + k;
                    std::memcpy(&x, q, sizeof x), a += x;
                    std::memcpy(&x, q + 8, sizeof x), b += x;
                    std::memcpy(&x, q + 16, sizeof x), c += x;
                    std::memcpy(&x, q + 24, sizeof x), d += x;
                }
        lanes[0] = a, lanes[1] = b, lanes[2] = c, lanes[3] = d;
    }
}

// Tile-order positions [first, last) of a layout of `rounds` rounds.
template <LayoutWay way>
[[gnu::always_inline]] inline std::uint32_t layout_run_sum(const std::uint32_t* values, std::size_t rounds,
                                                           std::size_t first, std::size_t last) {
    Lanes lanes[8] = {};
    if (first >= last) return 0;
    const std::size_t first_tile = first / rounds, end_tile = (last - 1) / rounds + 1;
    for (std::size_t visit = 0; visit < rounds; visit += kLayoutRoundsAtOnce)
        for (std::size_t tile = first_tile; tile < end_tile; ++tile) {
            const std::size_t start = tile * rounds;
            const std::size_t begin = std::max(start + visit, first);
            const std::size_t end = std::min({start + visit + kLayoutRoundsAtOnce, start + rounds, last});
            if (begin >= end) continue;
            const std::uint32_t* p = values + ((begin - start) * kLayoutTiles + tile) * kLayoutBlock;
            if (end - begin == kLayoutRoundsAtOnce) {
                add_rounds<way, kLayoutRoundsAtOnce>(p, lanes);
            } else {
                for (std::size_t r = 0; r < end - begin; ++r)
                    add_rounds<way, 1>(p + r * kLayoutTiles * kLayoutBlock, lanes);
            }
        }
    std::uint32_t sum = 0;
    for (const Lanes& v : lanes)
        for (std::size_t k = 0; k < 8; ++k) sum += v[k];
    return sum;
}

// Blocks [first, last) in input order, block b into the 8 lanes of tile
// b % kLayoutTiles, as Stretches parts of the run read side by side.
template <std::size_t Stretches>
[[gnu::always_inline]] inline std::uint32_t input_order_sum(const std::uint32_t* values, std::size_t first,
                                                            std::size_t last) {
    Lanes pieces[kLayoutTiles] = {};
    const std::size_t part = (last - first) / Stretches;
    const auto add_blocks = [&](std::size_t b, std::size_t stride, std::size_t count) {
        Lanes even[Stretches] = {}, odd[Stretches] = {}, x;
        for (std::size_t l = 0; l < kLayoutBlock; l += 16)
            for (std::size_t s = 0; s < count; ++s) {
                const std::uint32_t* const p = values + (b + s * stride) * kLayoutBlock + l;
                std::memcpy(&x, p, sizeof x), even[s] += x;
                std::memcpy(&x, p + 8, sizeof x), odd[s] += x;
            }
        for (std::size_t s = 0; s < count; ++s) pieces[(b + s * stride) % kLayoutTiles] += even[s] + odd[s];
    };
    for (std::size_t i = 0; i < part; ++i) add_blocks(first + i, part, Stretches);
    for (std::size_t b = first + Stretches * part; b < last; ++b) add_blocks(b, 0, 1);
    std::uint32_t sum = 0;
    for (const Lanes& v : pieces)
        for (std::size_t k = 0; k < 8; ++k) sum += v[k];
    return sum;
}

[[PELKAR_VECTOR_CLONES gnu::noinline]] std::uint32_t layout_run_sum(const std::uint32_t* values, std::size_t rounds,
                                                                    std::size_t first, std::size_t last,
                                                                    LayoutWay way) {
    switch (way) {
    case LayoutWay::lanes_in_memory: return layout_run_sum<LayoutWay::lanes_in_memory>(values, rounds, first, last);
    case LayoutWay::one_register: return layout_run_sum<LayoutWay::one_register>(values, rounds, first, last);
    case LayoutWay::four_registers: return layout_run_sum<LayoutWay::four_registers>(values, rounds, first, last);
    case LayoutWay::input_order: return input_order_sum<1>(values, first, last);
    case LayoutWay::input_order_four_stretches: return input_order_sum<4>(values, first, last);
    }
    return 0;
}

// Built on the first call, which the entry points make before opening their region, so members
// find it ready.
const pelkar::cpu::TeamPinning& pinning() {
    static const pelkar::cpu::TeamPinning placement;
    return placement;
}

// Must run inside the parallel region, where the team size is the one actually granted, possibly
// smaller than requested.
void pin_team_member() {
    const auto team = static_cast<std::uint32_t>(omp_get_num_threads());
    if (pinning().applies_to(team)) pinning().pin_member(static_cast<std::uint32_t>(omp_get_thread_num()));
}

// Member `member` of `size`'s chunk [first, last) of `count` words: whole
// cache lines each, as the host emulation cuts its input and its copies.
std::pair<std::size_t, std::size_t> chunk_of(std::size_t count, std::size_t member, std::size_t size) {
    const std::size_t lines = (count + 15) / 16;
    return {std::min(count, lines * member / size * 16), std::min(count, lines * (member + 1) / size * 16)};
}

// The sum of part(member, members) over the members of a pinned team.
template <typename Part>
std::uint32_t team_sum(int team, Part&& part) {
    std::uint32_t sum = 0;
    const pelkar::cpu::TeamPinning::CallerPlacement placement(pinning(), static_cast<std::uint32_t>(team));
#pragma omp parallel num_threads(team) reduction(+ : sum)
    {
        pin_team_member();
        sum += part(static_cast<std::size_t>(omp_get_thread_num()), static_cast<std::size_t>(omp_get_num_threads()));
    }
    return sum;
}

}  // namespace

const char* name_of(ReadStrategy strategy) {
    switch (strategy) {
    case ReadStrategy::one_stream: return "one_stream";
    case ReadStrategy::four_streams: return "four_streams";
    case ReadStrategy::eight_streams: return "eight_streams";
    case ReadStrategy::prefetch: return "prefetch";
    case ReadStrategy::two_streams_prefetch: return "two_streams_prefetch";
    case ReadStrategy::four_streams_prefetch: return "four_streams_prefetch";
    case ReadStrategy::four_stretches_of_1024_words: return "four_stretches_of_1024_words";
    }
    return "?";
}

std::uint32_t openmp_simd_sum(std::span<const std::uint32_t> values, int team) {
    const std::uint32_t* const data = values.data();
    const std::size_t count = values.size();
    // Shared by the team, as the reduction on the inner `omp for` requires; the loop's closing
    // barrier completes it before the return.
    std::uint32_t sum = 0;
    const pelkar::cpu::TeamPinning::CallerPlacement placement(pinning(), static_cast<std::uint32_t>(team));
#pragma omp parallel num_threads(team)
    {
        pin_team_member();
        // What `parallel for simd reduction(+ : sum)` does, after the pinning.
#pragma omp for simd reduction(+ : sum)
        for (std::size_t i = 0; i < count; ++i) sum += data[i];
    }
    return sum;
}

void copy_by_team(std::span<const std::uint32_t> from, std::span<std::uint32_t> to, int team) {
    const std::size_t count = std::min(from.size(), to.size());
    const pelkar::cpu::TeamPinning::CallerPlacement placement(pinning(), static_cast<std::uint32_t>(team));
#pragma omp parallel num_threads(team)
    {
        pin_team_member();
        const auto [begin, end] = chunk_of(count, static_cast<std::size_t>(omp_get_thread_num()),
                                           static_cast<std::size_t>(omp_get_num_threads()));
        std::copy(from.begin() + begin, from.begin() + end, to.begin() + begin);
    }
}

void openmp_empty_region(int team) {
    const pelkar::cpu::TeamPinning::CallerPlacement placement(pinning(), static_cast<std::uint32_t>(team));
#pragma omp parallel num_threads(team)
    // Pinning is the region's only work, so its cost is part of what is measured.
    pin_team_member();
}

std::uint32_t read_sum(std::span<const std::uint32_t> values, int team, ReadStrategy strategy) {
    const std::size_t count = values.size();
    return team_sum(team, [&](std::size_t member, std::size_t size) {
        const auto [begin, end] = chunk_of(count, member, size);
        return chunk_sum(values.data() + begin, end - begin, strategy);
    });
}

const char* name_of(LayoutWay way) {
    switch (way) {
    case LayoutWay::lanes_in_memory: return "lanes_in_memory";
    case LayoutWay::one_register: return "one_register";
    case LayoutWay::four_registers: return "four_registers";
    case LayoutWay::input_order: return "input_order";
    case LayoutWay::input_order_four_stretches: return "input_order_four_stretches";
    }
    return "?";
}

std::uint32_t layout_read_sum(std::span<const std::uint32_t> values, int team, LayoutWay way) {
    const std::size_t blocks = values.size() / kLayoutBlock, rounds = blocks / kLayoutTiles;
    return team_sum(team, [&](std::size_t member, std::size_t size) {
        return layout_run_sum(values.data(), rounds, blocks * member / size, blocks * (member + 1) / size, way);
    });
}

}  // namespace bench
