// The host build of reduce_kernel, phase by phase as the shader in
// reduce_kernel.comp runs it: each thread accumulates a strided share of the
// input, the tile adds its threads' sums by a halving tree in tile_shared, and
// thread 0 writes the tile's sum.
//
// Thread (t, l) starts at i = t * 2B + l and steps by 2B * tile_count, adding
// in[i] and in[i + B] (the general family only while i + B < n). Seen from the
// input, iteration r of tile t covers the block of 2B elements at
// (r * tile_count + t) * 2B, thread l taking elements l and l + B of it; the
// host build walks those blocks with the tile's threads side by side, which
// is the same sum per thread in an order the compiler vectorises.
//
// The fast mode hands the first phase over by blocks (the units of the
// input): unit r of tile t is the block of its iteration r. A piece holds what
// some of a tile's blocks give the tile's threads, folded into one word: the
// share the whole tree would carry to thread 0. The pieces' sum goes to
// tile_shared[0], and thread 0 writes it. Each tile's sum is exact, since
// addition modulo 2^32 does not care about order; the checked mode runs every
// step of the tree as the shader does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <pelkar/cpu/vector_width.hpp>
#include <pelkar/host_kernel.hpp>
#include "reduce_params.hpp"

namespace pelkar {

template <std::uint32_t B, bool Pow2>
struct ReduceKernel {
    static_assert(B >= 1 && B <= 512 && (B & (B - 1)) == 0);

    // Words of the registers a group of blocks is added in: one AVX2 register
    // (two of SSE2 or NEON); one per thread in a tile of fewer threads.
    static constexpr std::uint32_t kLanes = B < 8 ? B : 8;

    static std::uint64_t tile_units(const pelkar::HostLaunch& launch, std::uint32_t tile) {
        const std::uint64_t units = input_units(launch), tiles = params_of(launch).tile_count;
        return tile < units ? (units - 1 - tile) / tiles + 1 : 0;
    }

    // Blocks first, first + step, ... below last of each tile in [first_tile,
    // end_tile), up to eight at a time, each a stream through memory of its
    // own; the tile's piece is loaded (if `add`) and stored once per call.
    static void accumulate_units(const pelkar::HostLaunch& launch, std::uint32_t first_tile, std::uint32_t end_tile,
                                 std::uint64_t first, std::uint64_t last, std::uint64_t step, std::uint32_t* pieces,
                                 bool add) {
        const ReduceParams& params = params_of(launch);
        const std::uint32_t* const in = launch.bindings[0] + params.input_position;
        const std::uint32_t n = params.n;
        const std::uint64_t tiles = params.tile_count;
        const std::uint64_t stride = step * 2 * B * tiles;  // from one block taken to the next
        const std::uint64_t count = last > first ? (last - first - 1) / step + 1 : 0;
        // The general family's last block may be partial: it is left to the end.
        const std::uint64_t last_unit = input_units(launch) - 1;
        const bool maybe_partial = !Pow2 && n % (2 * B) != 0 && count > 0;
        cpu::with_vector_path(
            launch.vector_path, [&]() __attribute__((always_inline)) {
                for (std::uint32_t tile = first_tile; tile < end_tile; ++tile) {
                    std::uint32_t* const piece = pieces + (tile - first_tile);
                    const bool partial = maybe_partial && (first + (count - 1) * step) * tiles + tile == last_unit;
                    const std::uint64_t whole = partial ? count - 1 : count;
                    const std::uint32_t* p = in + (first * tiles + tile) * 2 * B;
                    std::uint32_t total = add ? *piece : 0;
                    for (std::uint64_t left = whole; left > 0;) {
                        const std::uint64_t group = left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
                        if (launch.vector_path == cpu::VectorPath::wide)
                            total += launch.read_ahead ? group_sum<Lanes, true>(group, p, stride)
                                                       : group_sum<Lanes, false>(group, p, stride);
                        else
                            total += launch.read_ahead ? group_sum<HalfLanes, true>(group, p, stride)
                                                       : group_sum<HalfLanes, false>(group, p, stride);
                        p += group * stride;
                        left -= group;
                    }
                    if (partial) total += partial_block_sum(in, n, ((first + whole * step) * tiles + tile) * 2 * B);
                    *piece = total;
                }
            });
    }

    // What a partial last block gives the piece: its elements below n.
    static std::uint32_t partial_block_sum(const std::uint32_t* in, std::uint32_t n, std::uint64_t block) {
        std::uint32_t total = 0;
        for (std::uint32_t l = 0; l < B; ++l) {
            if (block + l < n) total += in[block + l];
            if (block + l + B < n) total += in[block + l + B];
        }
        return total;
    }

    // What the tree leaves thread 0 is the sum of the pieces; B = 1 has no
    // tree and writes it to the output.
    static void join_pieces(const pelkar::HostLaunch& launch, std::uint32_t tile, const std::uint32_t* const* pieces,
                            std::uint32_t count, std::uint32_t* tile_shared) {
        const ReduceParams& params = params_of(launch);
        std::uint32_t* const sums = B == 1 ? launch.bindings[1] + params.output_position + tile : tile_shared;
        std::uint32_t total = 0;
        for (std::uint32_t k = 0; k < count; ++k) total += *pieces[k];
        *sums = total;
    }

    // Thread 0's write: the pieces' sum is already what the tree's steps give.
    static void after_first_barrier(const pelkar::HostLaunch& launch, std::uint32_t tile, std::uint32_t* tile_shared) {
        write_result(launch, tile, tile_shared);
    }

    // The same phases, one at a time, for the checked mode of the emulation.
    static void checked_phase(const pelkar::HostLaunch& launch, std::uint32_t tile, std::uint32_t phase,
                              std::uint32_t first, std::uint32_t last, pelkar::WatchedSharedMemory& tile_shared) {
        if (phase == 0) return accumulate(launch, tile, first, last, tile_shared);
        [&]<std::uint32_t... k>(std::integer_sequence<std::uint32_t, k...>) {
            ((phase == k + 1 ? tree_step<(B >> (k + 1))>(tile_shared, first, last) : void()), ...);
        }
        (std::make_integer_sequence<std::uint32_t, log2(B)>{});
        if (phase == log2(B) && first == 0) write_result(launch, tile, tile_shared);
    }

    static constexpr pelkar::HostKernel host_kernel() {
        constexpr auto after = B == 1 ? nullptr : &after_first_barrier;
        return {&tile_units, 1, &accumulate_units, &join_pieces, after, log2(B) + 1, &checked_phase};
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
            std::uint32_t total = 0;
            for (std::uint32_t i = tile * 2; i < n; i += step) {
                total += in[i];
                if (Pow2 || i + 1 < n) total += in[i + 1];
            }
            launch.bindings[1][params.output_position + tile] = total;
        } else {
            // Each thread's running sum is private, as in the shader, and
            // reaches tile_shared once, at the end of the phase.
            alignas(64) std::uint32_t sums[B];
            const std::uint32_t count = last - first;
            for (std::uint32_t l = 0; l < count; ++l) sums[l] = 0;
            std::uint32_t block = tile * 2 * B;
            // Whole blocks: every thread adds both of its elements.
            std::uint32_t whole = 0;
            if (Pow2)
                whole = block < n ? (n - block - 1) / step + 1 : 0;
            else
                whole = block < n && n - block >= 2 * B ? (n - block - 2 * B) / step + 1 : 0;
            cpu::with_vector_path(
                launch.vector_path, [&]() __attribute__((always_inline)) {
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

    static const ReduceParams& params_of(const pelkar::HostLaunch& launch) {
        return *static_cast<const ReduceParams*>(launch.params);
    }

    // Blocks of 2B elements that cover the input.
    static std::uint64_t input_units(const pelkar::HostLaunch& launch) {
        return (std::uint64_t{params_of(launch).n} + 2 * B - 1) / (2 * B);
    }

    // A group's sums in one register of the wide path, or in two of the
    // baseline's (SSE2, NEON), which would otherwise keep sums too wide for
    // its registers in memory. (Typedefs: GCC 12 drops a dependent vector_size
    // from an alias declaration.)
    typedef std::uint32_t Lanes __attribute__((vector_size(kLanes * sizeof(std::uint32_t))));
    typedef std::uint32_t HalfLanes __attribute__((vector_size((kLanes + 1) / 2 * sizeof(std::uint32_t))));

    // How far ahead of its reads each stream asks for its input, where the
    // launch says to read ahead: of four streams each 1 KiB ahead and each
    // 2 KiB ahead, 1 KiB read contiguous chunks at 2^24 on 15 threads here
    // 10 % faster.
    static constexpr std::uint32_t kAheadWords = 256;
    static constexpr std::uint32_t kWordsPerLine = 16;

    // The sum of the elements of G blocks `stride` apart from p on: G
    // streams, each read in order, added in registers of type Part, which are
    // folded into one word at the end.
    template <std::uint32_t G, typename Part, bool Ahead>
    [[gnu::always_inline]] static inline std::uint32_t blocks_sum(const std::uint32_t* p, std::uint64_t stride) {
        constexpr std::uint32_t kWords = sizeof(Part) / sizeof(std::uint32_t);
        // Two registers' worth of each stream per step, into two chains of
        // sums, so that a step reads a whole line of each stream (four
        // registers where one holds half of kLanes).
        Part low{}, high{};
        for (std::uint32_t c = 0; c < 2 * B; c += 2 * kLanes) {
            // A hint only: past the input's end it reads nothing and cannot fault.
            if constexpr (Ahead)
                if (c % kWordsPerLine == 0)
                    for (std::uint32_t g = 0; g < G; ++g) __builtin_prefetch(p + g * stride + c + kAheadWords);
            for (std::uint32_t w = 0; w < 2 * kLanes; w += 2 * kWords) {
                add_streams<G>(low, p + c + w, stride);
                add_streams<G>(high, p + c + w + kWords, stride);
            }
        }
        low += high;
        std::uint32_t total = 0;
        for (std::uint32_t j = 0; j < kWords; ++j) total += low[j];
        return total;
    }
    // `to` gets the sum of G registers' worth of words `stride` apart from p
    // on (by reference: a vector returned by value changes the x86 ABI).
    template <std::uint32_t G, typename Part>
    [[gnu::always_inline]] static inline void add_streams(Part& to, const std::uint32_t* p, std::uint64_t stride) {
        Part x, y;
        std::memcpy(&x, p, sizeof x);
        for (std::uint32_t g = 1; g < G; ++g) {
            std::memcpy(&y, p + g * stride, sizeof y);
            x += y;
        }
        to += x;
    }
    template <typename Part, bool Ahead>
    [[gnu::always_inline]] static inline std::uint32_t group_sum(std::uint64_t group, const std::uint32_t* p,
                                                                 std::uint64_t stride) {
        switch (group) {
        case 8: return blocks_sum<8, Part, Ahead>(p, stride);
        case 4: return blocks_sum<4, Part, Ahead>(p, stride);
        case 2: return blocks_sum<2, Part, Ahead>(p, stride);
        default: return blocks_sum<1, Part, Ahead>(p, stride);
        }
    }

    // A tile's blocks lie 2B x tile_count elements apart: each thread's sum
    // takes kBlocksAtOnce of them per visit, so that its running sum is loaded
    // and stored once per group, and the loads of several blocks are in flight.
    static constexpr std::uint32_t kBlocksAtOnce = 4;

    // Blocks `p`, `p + step`, ... (`blocks` of them), from thread `first` of
    // each on: sums[l] gets elements l and l + B of every block, l < count.
    [[gnu::always_inline]] static inline void add_blocks(const std::uint32_t* p, std::uint32_t blocks,
                                                         std::uint32_t step, std::uint32_t count, std::uint32_t* sums) {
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

    static constexpr std::uint32_t log2(std::uint32_t x) {
        std::uint32_t k = 0;
        while ((1u << k) < x) ++k;
        return k;
    }

    // Threads l < s add entry l + s to their own; the others wait out the step.
    template <std::uint32_t s, typename Shared>
    static void tree_step(Shared&& tile_shared, std::uint32_t first, std::uint32_t last) {
        for (std::uint32_t l = first; l < last && l < s; ++l) tile_shared[l] += tile_shared[l + s];
    }
};

}  // namespace pelkar
