// The host build of exact_sum_kernel (reduction/vulkan/exact_sum.comp): each
// element's bits added into fixed-point limbs, integers only, so the host's
// float controls (flush-to-zero, rounding mode) cannot touch the result.
//
// Thread (t, l) of the shader takes elements t * B + l, stepping by B x
// tile_count; seen from the input, block r of tile t is the B elements at
// (r * tile_count + t) * B, one to each thread. The host build takes those
// blocks as its units and folds a tile's threads into one piece (the limbs
// and flags a tile leaves): the tile's sum is exact in any order, so it is
// the same sum that the shader's tree leaves.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <pelkar/exact_sum.hpp>
#include <pelkar/host_kernel.hpp>
#include "reduce_params.hpp"

namespace pelkar {

template <exactly_summed T, std::uint32_t B>
struct ExactSumKernel {
    using Bits = std::conditional_t<std::is_same_v<T, double>, std::uint64_t, std::uint32_t>;
    static constexpr std::uint32_t kLimbs = static_cast<std::uint32_t>(exact_sum<T>::kLimbs);
    static constexpr std::uint32_t kTileWords = static_cast<std::uint32_t>(exact_sum<T>::kTileWords);
    static constexpr int kFractionBits = std::is_same_v<T, double> ? 52 : 23;
    static constexpr Bits kTopExponent = std::is_same_v<T, double> ? 0x7FF : 0xFF;
    static constexpr Bits kSignBit = Bits{1} << (8 * sizeof(T) - 1);
    static constexpr std::uint64_t kWordsPerElement = sizeof(T) / sizeof(std::uint32_t);

    // One tile's limbs, each a signed count of its 32-bit digit's weight, and flags.
    struct Accumulator {
        std::int64_t limbs[kLimbs];
        std::uint32_t flags;

        void load(const std::uint32_t* words) {
            std::memcpy(limbs, words, sizeof limbs);
            flags = words[2 * kLimbs];
        }
        void store(std::uint32_t* words) const {
            std::memcpy(words, limbs, sizeof limbs);
            words[2 * kLimbs] = flags;
            words[2 * kLimbs + 1] = 0;
        }
        // Every limb but the top one down to its digit, as a thread of the shader leaves it.
        void normalize() {
            for (std::uint32_t j = 0; j + 1 < kLimbs; ++j) {
                limbs[j + 1] += limbs[j] >> 32;
                limbs[j] &= 0xFFFFFFFF;
            }
        }
    };

    static std::uint64_t tile_units(const HostLaunch& launch, std::uint32_t tile) {
        const std::uint64_t units = input_units(launch), tiles = params_of(launch).tile_count;
        return tile < units ? (units - 1 - tile) / tiles + 1 : 0;
    }

    static void accumulate_units(const HostLaunch& launch, std::uint32_t first_tile, std::uint32_t end_tile,
                                 std::uint64_t first, std::uint64_t last, std::uint64_t step, std::uint32_t* pieces,
                                 bool add) {
        const ReduceParams& params = params_of(launch);
        const std::uint32_t* const in = elements_of(launch);
        const std::uint64_t tiles = params.tile_count;
        for (std::uint32_t tile = first_tile; tile < end_tile; ++tile) {
            std::uint32_t* const piece = pieces + std::size_t{tile - first_tile} * kTileWords;
            Accumulator a{};
            if (add) a.load(piece);
            for (std::uint64_t unit = first; unit < last; unit += step) {
                const std::uint64_t start = (unit * tiles + tile) * B;
                add_elements(a, in + start * kWordsPerElement, std::min<std::uint64_t>(B, params.n - start));
            }
            a.store(piece);
        }
    }

    // The tile's accumulator from its pieces, written as the shader's thread 0 writes it.
    static void join_pieces(const HostLaunch& launch, std::uint32_t tile, const std::uint32_t* const* pieces,
                            std::uint32_t count, std::uint32_t*) {
        Accumulator sum{};
        for (std::uint32_t k = 0; k < count; ++k) {
            Accumulator piece;
            piece.load(pieces[k]);
            for (std::uint32_t j = 0; j < kLimbs; ++j) sum.limbs[j] += piece.limbs[j];
            sum.flags |= piece.flags;
        }
        sum.normalize();
        sum.store(output_of(launch, tile));
    }

    // The checked mode watches tile-shared memory, which this build never
    // uses: thread 0 runs the tile through the same steps as the fast mode.
    static void checked_phase(const HostLaunch& launch, std::uint32_t tile, std::uint32_t, std::uint32_t first,
                              std::uint32_t, WatchedSharedMemory&) {
        if (first != 0) return;
        Accumulator a{};
        const ReduceParams& params = params_of(launch);
        for (std::uint64_t unit = 0, units = tile_units(launch, tile); unit < units; ++unit) {
            const std::uint64_t start = (unit * params.tile_count + tile) * B;
            add_elements(a, elements_of(launch) + start * kWordsPerElement, std::min<std::uint64_t>(B, params.n - start));
        }
        a.store(output_of(launch, tile));
    }

    static constexpr HostKernel host_kernel() {
        return {&tile_units, kTileWords, &accumulate_units, &join_pieces, nullptr, 1, &checked_phase};
    }

private:
    static const ReduceParams& params_of(const HostLaunch& launch) {
        return *static_cast<const ReduceParams*>(launch.params);
    }
    static std::uint64_t input_units(const HostLaunch& launch) { return (std::uint64_t{params_of(launch).n} + B - 1) / B; }
    // The input's first element; input_position counts words, as a double may start at an odd one.
    static const std::uint32_t* elements_of(const HostLaunch& launch) {
        return launch.bindings[0] + params_of(launch).input_position;
    }
    static std::uint32_t* output_of(const HostLaunch& launch, std::uint32_t tile) {
        return launch.bindings[1] + params_of(launch).output_position + std::size_t{tile} * kTileWords;
    }

    // `count` elements from `p` on into `a`: the digits of each land in a
    // window of three limbs that stays in registers while the elements keep
    // to one 32-bit range of positions, as most data does.
    static void add_elements(Accumulator& a, const std::uint32_t* p, std::uint64_t count) {
        std::uint32_t base = 0;
        std::int64_t w0 = 0, w1 = 0, w2 = 0;
        const auto flush = [&] {
            a.limbs[base] += w0;
            if (base + 1 < kLimbs) a.limbs[base + 1] += w1;
            if (base + 2 < kLimbs) a.limbs[base + 2] += w2;
            w0 = w1 = w2 = 0;
        };
        std::uint32_t flags = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            Bits bits;
            std::memcpy(&bits, p + i * kWordsPerElement, sizeof bits);
            const Bits exponent = (bits >> kFractionBits) & kTopExponent;
            const Bits fraction = bits & ((Bits{1} << kFractionBits) - 1);
            const bool negative = (bits & kSignBit) != 0;
            if (exponent == kTopExponent) [[unlikely]] {
                flags |= fraction != 0 ? PELKAR_EXACT_FLAG_NAN
                         : negative    ? PELKAR_EXACT_FLAG_NEGATIVE_INFINITY
                                       : PELKAR_EXACT_FLAG_POSITIVE_INFINITY;
                continue;
            }
            flags |= bits == kSignBit ? PELKAR_EXACT_FLAG_NEGATIVE_ZERO : PELKAR_EXACT_FLAG_NOT_NEGATIVE_ZERO;
            const std::uint64_t significand = exponent != 0 ? fraction | (Bits{1} << kFractionBits) : fraction;
            const auto position = static_cast<std::uint32_t>(exponent != 0 ? exponent - 1 : 0);
            const std::uint32_t shift = position & 31;
            const std::uint64_t low = (significand & 0xFFFFFFFF) << shift;
            const std::uint64_t high = ((significand >> 32) << shift) + (low >> 32);
            if (position >> 5 != base) [[unlikely]] {
                flush();
                base = position >> 5;
            }
            const std::int64_t sign = negative ? -1 : 1;
            w0 += sign * static_cast<std::int64_t>(low & 0xFFFFFFFF);
            w1 += sign * static_cast<std::int64_t>(high & 0xFFFFFFFF);
            w2 += sign * static_cast<std::int64_t>(high >> 32);
        }
        flush();
        a.flags |= flags;
        // Carries moved on after each block keep every limb far from overflow.
        a.normalize();
    }
};

}  // namespace pelkar
