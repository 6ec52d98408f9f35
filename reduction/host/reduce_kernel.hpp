// The host build of reduce_kernel, phase by phase as the shader in
// reduce_kernel.comp runs it: each thread accumulates a strided share of the
// input, the tile adds its threads' sums by a halving tree in tile_shared, and
// thread 0 writes the tile's sum.
//
// Thread (t, l) starts at i = t * 2B + l and steps by 2B * tile_count, adding
// in[i] and in[i + B] (the general family only while i + B < n). Seen from the
// input, iteration r of tile t covers the block of 2B elements at
// (r * tile_count + t) * 2B, thread l taking elements l and l + B of it; the
// host build walks those blocks one by one with the tile's threads side by
// side, which is the same sum per thread in an order the compiler vectorises.
#pragma once

#include <cstdint>
#include <utility>

#include "accel/host/host_kernel.hpp"
#include "cpu/vector_width.hpp"
#include "reduction/reduce_params.hpp"

namespace pelkar {

template <std::uint32_t B, bool Pow2>
struct ReduceKernel {
    static_assert(B >= 1 && B <= 512 && (B & (B - 1)) == 0);

    // Accumulation of threads [first, last) of `tile`, stored to tile_shared
    // (for B = 1, with no tile_shared and no barrier, written to the output).
    static void until_first_barrier(const pelkar::HostLaunch& launch, std::uint32_t tile,
                                    std::uint32_t first, std::uint32_t last,
                                    std::uint32_t* tile_shared) {
        accumulate(launch, tile, first, last, tile_shared);
    }

    // The tree: log2 B steps, a barrier between each two, then thread 0's write.
    static void after_first_barrier(const pelkar::HostLaunch& launch, std::uint32_t tile,
                                    std::uint32_t* tile_shared) {
        [&]<std::uint32_t... k>(std::integer_sequence<std::uint32_t, k...>) {
            (tree_step<(B >> (k + 1))>(tile_shared, 0, B), ...);
        }(std::make_integer_sequence<std::uint32_t, log2_tile_size>{});
        write_result(launch, tile, tile_shared);
    }

    // The same phases, one at a time, for the checked mode of the emulation.
    static void checked_phase(const pelkar::HostLaunch& launch, std::uint32_t tile, std::uint32_t phase,
                              std::uint32_t first, std::uint32_t last, pelkar::WatchedSharedMemory& tile_shared) {
        if (phase == 0) return accumulate(launch, tile, first, last, tile_shared);
        [&]<std::uint32_t... k>(std::integer_sequence<std::uint32_t, k...>) {
            ((phase == k + 1 ? tree_step<(B >> (k + 1))>(tile_shared, first, last) : void()), ...);
        }(std::make_integer_sequence<std::uint32_t, log2_tile_size>{});
        if (phase == log2_tile_size && first == 0) write_result(launch, tile, tile_shared);
    }

    static constexpr pelkar::HostKernel host_kernel() {
        if constexpr (B == 1) return {&until_first_barrier, nullptr, 1, &checked_phase};
        else return {&until_first_barrier, &after_first_barrier, log2_tile_size + 1, &checked_phase};
    }

private:
    // `Shared` is tile-shared memory: a plain pointer, or the checked mode's watch.
    template <typename Shared>
    static void accumulate(const pelkar::HostLaunch& launch, std::uint32_t tile, std::uint32_t first,
                           std::uint32_t last, Shared&& tile_shared) {
        const auto& params = *static_cast<const ReduceParams*>(launch.params);
        const std::uint32_t* const in = launch.bindings[0] + params.input_position;
        const std::uint32_t n = params.n;
        const std::uint32_t step = 2 * B * params.tile_count;

        if constexpr (B == 1) {
            std::uint32_t sum = 0;
            for (std::uint32_t i = tile * 2; i < n; i += step) {
                sum += in[i];
                if (Pow2 || i + 1 < n) sum += in[i + 1];
            }
            launch.bindings[1][params.output_position + tile] = sum;
        } else {
            // Each thread's running sum is private, as in the shader, and
            // reaches tile_shared once, at the end of the phase.
            alignas(64) std::uint32_t sums[B];
            const std::uint32_t count = last - first;
            for (std::uint32_t l = 0; l < count; ++l) sums[l] = 0;
            std::uint32_t block = tile * 2 * B;
            // Whole blocks: every thread adds both of its elements.
            std::uint32_t whole = 0;
            if (Pow2) whole = block < n ? (n - block - 1) / step + 1 : 0;
            else whole = block < n && n - block >= 2 * B ? (n - block - 2 * B) / step + 1 : 0;
            cpu::with_vector_path(launch.vector_path, [&]() __attribute__((always_inline)) {
                add_blocks(in + block + first, whole, step, count, sums);
            });
            block += whole * step;
            // The general family's last, partial block: only elements below n.
            if (!Pow2 && block < n) {
                for (std::uint32_t l = 0; l < count; ++l) {
                    const std::uint32_t i = block + first + l;
                    if (i < n) sums[l] += in[i];
                    if (i + B < n) sums[l] += in[i + B];
                }
            }
            for (std::uint32_t l = 0; l < count; ++l) tile_shared[first + l] = sums[l];
        }
    }

    template <typename Shared>
    static void write_result(const pelkar::HostLaunch& launch, std::uint32_t tile, Shared&& tile_shared) {
        const auto& params = *static_cast<const ReduceParams*>(launch.params);
        launch.bindings[1][params.output_position + tile] = tile_shared[0];
    }

    // A tile's blocks lie 2B x tile_count elements apart: each thread's sum
    // takes kBlocksAtOnce of them per visit, so that its running sum is loaded
    // and stored once per group, and the loads of several blocks are in flight.
    static constexpr std::uint32_t kBlocksAtOnce = 4;

    // Blocks `p`, `p + step`, ... (`blocks` of them), from thread `first` of
    // each on: sums[l] gets elements l and l + B of every block, l < count.
    [[gnu::always_inline]] static inline void add_blocks(const std::uint32_t* p, std::uint32_t blocks,
                                                         std::uint32_t step, std::uint32_t count,
                                                         std::uint32_t* sums) {
        std::uint32_t r = 0;
        for (; r + kBlocksAtOnce <= blocks; r += kBlocksAtOnce, p += std::size_t{kBlocksAtOnce} * step) {
            const std::uint32_t* blocks_now[kBlocksAtOnce];
            for (std::uint32_t g = 0; g < kBlocksAtOnce; ++g) blocks_now[g] = p + std::size_t{g} * step;
            for (std::size_t l = 0; l < count; ++l) {
                std::uint32_t x = 0;
                for (std::uint32_t g = 0; g < kBlocksAtOnce; ++g) x += blocks_now[g][l] + blocks_now[g][l + B];
                sums[l] += x;
            }
        }
        for (; r < blocks; ++r, p += step)
            for (std::size_t l = 0; l < count; ++l) sums[l] += p[l] + p[l + B];
    }

    static constexpr std::uint32_t log2_tile_size = [] {
        std::uint32_t k = 0;
        while ((1u << k) < B) ++k;
        return k;
    }();

    // Threads l < s add entry l + s to their own; the others wait out the step.
    template <std::uint32_t s, typename Shared>
    static void tree_step(Shared&& tile_shared, std::uint32_t first, std::uint32_t last) {
        for (std::uint32_t l = first; l < last && l < s; ++l) tile_shared[l] += tile_shared[l + s];
    }
};

}  // namespace pelkar
