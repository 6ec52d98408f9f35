// The host build of the operator kernel (reduction/vulkan/operator.comp):
// each tile's best key and its first index, or its sum, from the tile's
// units of B elements (unit k of tile t: the elements at (k * tile_count + t)
// * B), as four words per tile. The order in which a tile's elements are taken
// does not change its result: the best is by key, then by the lower index,
// and the sums wrap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <pelkar/operator_layout.h>
#include <pelkar/cpu/vector_width.hpp>
#include <pelkar/host_kernel.hpp>
#include "operator_keys.hpp"
#include "reduce_params.hpp"

namespace pelkar {

template <int Element, int Operation, std::uint32_t B>
struct OperatorKernelOnHost {
    static constexpr bool kWide = is_wide_element(Element);
    static constexpr bool kExtreme = Operation == PELKAR_OPERATION_MIN || Operation == PELKAR_OPERATION_MAX;
    static constexpr std::uint32_t kWordsPerElement = kWide ? 2 : 1;
    using Key = KeyOf<Element>;

    // A tile's result as it goes.
    struct Best {
        std::uint64_t value;  // the key, or the sum
        std::uint32_t index;

        static Best none() {
            if constexpr (Operation == PELKAR_OPERATION_MIN)
                return {static_cast<Key>(~Key{0}), PELKAR_OPERATOR_NO_INDEX};
            else
                return {0, PELKAR_OPERATOR_NO_INDEX};
        }
        void load(const std::uint32_t* words) {
            value = words[0] | std::uint64_t{words[1]} << 32;
            index = words[2];
        }
        void store(std::uint32_t* words) const {
            words[0] = static_cast<std::uint32_t>(value);
            words[1] = static_cast<std::uint32_t>(value >> 32);
            words[2] = index;
            words[3] = 0;
        }
        // The better of the two under the kernel's rule.
        void take(const Best& other) {
            if constexpr (kExtreme) {
                const bool beats = Operation == PELKAR_OPERATION_MIN ? other.value < value : other.value > value;
                if (beats || (other.value == value && other.index < index)) *this = other;
            } else {
                value = kWide || Operation == PELKAR_OPERATION_WIDENED_SUM
                            ? value + other.value
                            : static_cast<std::uint32_t>(value + other.value);
            }
        }
    };

    static std::uint64_t tile_units(const HostLaunch& launch, std::uint32_t tile) {
        const std::uint64_t units = (std::uint64_t{params_of(launch).n} + B - 1) / B;
        const std::uint64_t tiles = params_of(launch).tile_count;
        return tile < units ? (units - 1 - tile) / tiles + 1 : 0;
    }

    static void accumulate_units(const HostLaunch& launch, std::uint32_t first_tile, std::uint32_t end_tile,
                                 std::uint64_t first, std::uint64_t last, std::uint64_t step, std::uint32_t* pieces,
                                 bool add) {
        const ReduceParams& params = params_of(launch);
        cpu::with_vector_path(
            launch.vector_path, [&]() __attribute__((always_inline)) {
                for (std::uint32_t tile = first_tile; tile < end_tile; ++tile) {
                    std::uint32_t* const piece = pieces + std::size_t{tile - first_tile} * PELKAR_OPERATOR_TILE_WORDS;
                    Best best = Best::none();
                    if (add) best.load(piece);
                    for (std::uint64_t unit = first; unit < last; unit += step) {
                        const std::uint64_t start = (unit * params.tile_count + tile) * B;
                        take_block(launch, best, start, std::min<std::uint64_t>(start + B, params.n));
                    }
                    best.store(piece);
                }
            });
    }

    static void join_pieces(const HostLaunch& launch, std::uint32_t tile, const std::uint32_t* const* pieces,
                            std::uint32_t count, std::uint32_t*) {
        Best best = Best::none();
        for (std::uint32_t k = 0; k < count; ++k) {
            Best piece;
            piece.load(pieces[k]);
            best.take(piece);
        }
        best.store(output_of(launch, tile));
    }

    // The checked mode watches tile-shared memory, which this build never
    // uses: thread 0 runs the tile's units through the same steps.
    static void checked_phase(const HostLaunch& launch, std::uint32_t tile, std::uint32_t, std::uint32_t first,
                              std::uint32_t, WatchedSharedMemory&) {
        if (first != 0) return;
        const ReduceParams& params = params_of(launch);
        Best best = Best::none();
        for (std::uint64_t unit = 0, units = tile_units(launch, tile); unit < units; ++unit) {
            const std::uint64_t start = (unit * params.tile_count + tile) * B;
            take_block(launch, best, start, std::min<std::uint64_t>(start + B, params.n));
        }
        best.store(output_of(launch, tile));
    }

    static constexpr HostKernel host_kernel() {
        return {&tile_units, PELKAR_OPERATOR_TILE_WORDS, &accumulate_units, &join_pieces, nullptr, 1, &checked_phase};
    }

private:
    static const ReduceParams& params_of(const HostLaunch& launch) {
        return *static_cast<const ReduceParams*>(launch.params);
    }
    static std::uint32_t* output_of(const HostLaunch& launch, std::uint32_t tile) {
        return launch.bindings[1] + params_of(launch).output_position + std::size_t{tile} * PELKAR_OPERATOR_TILE_WORDS;
    }

    [[gnu::always_inline]] static inline Key bits_at(const std::uint32_t* in, std::uint64_t i) {
        Key bits;
        std::memcpy(&bits, in + i * kWordsPerElement, sizeof bits);
        return bits;
    }

    // Elements [begin, end) of the launch into `best`: the block's best key
    // in a loop without branches (which vectorises), and only where that key
    // can win, a second pass for its first index.
    [[gnu::always_inline]] static inline void take_block(const HostLaunch& launch, Best& best, std::uint64_t begin,
                                                         std::uint64_t end) {
        const std::uint32_t* const in = launch.bindings[0] + params_of(launch).input_position;
        if constexpr (kExtreme) {
            constexpr bool kMin = Operation == PELKAR_OPERATION_MIN;
            Key block = kMin ? static_cast<Key>(~Key{0}) : Key{0};
            for (std::uint64_t i = begin; i < end; ++i) {
                const Key key = key_of<Element, Operation>(bits_at(in, i));
                block = kMin ? std::min(block, key) : std::max(block, key);
            }
            if (kMin ? block > best.value : block < best.value) return;
            for (std::uint64_t i = begin; i < end; ++i)
                if (key_of<Element, Operation>(bits_at(in, i)) == block) {
                    best.take({block, static_cast<std::uint32_t>(i)});
                    return;
                }
        } else {
            std::uint64_t sum_of_block = 0;
            for (std::uint64_t i = begin; i < end; ++i) {
                if constexpr (Operation == PELKAR_OPERATION_WIDENED_SUM && Element == PELKAR_ELEMENT_I32)
                    sum_of_block += static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(bits_at(in, i))});
                else
                    sum_of_block += bits_at(in, i);
            }
            best.take({sum_of_block, 0});
        }
    }
};

}  // namespace pelkar
