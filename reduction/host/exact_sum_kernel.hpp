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

#include <pelkar/cpu/vector_width.hpp>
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
        cpu::with_vector_path(
            launch.vector_path, [&]() __attribute__((always_inline)) {
                for (std::uint32_t tile = first_tile; tile < end_tile; ++tile) {
                    std::uint32_t* const piece = pieces + std::size_t{tile - first_tile} * kTileWords;
                    Accumulator a{};
                    if (add) a.load(piece);
                    Window w;
                    for (std::uint64_t unit = first; unit < last; unit += step) {
                        const std::uint64_t start = (unit * tiles + tile) * B;
                        add_block(a, w, in + start * kWordsPerElement, std::min<std::uint64_t>(B, params.n - start));
                    }
                    w.flush(a);
                    a.normalize();
                    a.store(piece);
                }
            });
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
        Window w;
        const ReduceParams& params = params_of(launch);
        for (std::uint64_t unit = 0, units = tile_units(launch, tile); unit < units; ++unit) {
            const std::uint64_t start = (unit * params.tile_count + tile) * B;
            add_block(a, w, elements_of(launch) + start * kWordsPerElement,
                      std::min<std::uint64_t>(B, params.n - start));
        }
        w.flush(a);
        a.normalize();
        a.store(output_of(launch, tile));
    }

    static constexpr HostKernel host_kernel() {
        return {&tile_units, kTileWords, &accumulate_units, &join_pieces, nullptr, 1, &checked_phase};
    }

private:
    static const ReduceParams& params_of(const HostLaunch& launch) {
        return *static_cast<const ReduceParams*>(launch.params);
    }
    static std::uint64_t input_units(const HostLaunch& launch) {
        return (std::uint64_t{params_of(launch).n} + B - 1) / B;
    }
    // The input's first element; input_position counts words, as a double may start at an odd one.
    static const std::uint32_t* elements_of(const HostLaunch& launch) {
        return launch.bindings[0] + params_of(launch).input_position;
    }
    static std::uint32_t* output_of(const HostLaunch& launch, std::uint32_t tile) {
        return launch.bindings[1] + params_of(launch).output_position + std::size_t{tile} * kTileWords;
    }

    // Lanes of one vector register of the wide path (two of the baseline's).
    typedef std::uint32_t U32x8 __attribute__((vector_size(32)));
    typedef std::int32_t I32x8 __attribute__((vector_size(32)));
    typedef std::uint64_t U64x4 __attribute__((vector_size(32)));
    typedef std::int64_t I64x4 __attribute__((vector_size(32)));
    // Elements that one step of the filter takes: two registers' worth.
    static constexpr std::uint64_t kStep = 64 / sizeof(T);

    // The filter: while a vector's elements all land in the limbs from
    // `base` on (their positions in one 32-bit range, as most data keeps
    // to), they are added into lane sums held in registers: a float's
    // significand shifted into place, a double's low digit and the rest. A
    // vector that does not fit goes element by element into the limbs. The
    // lane sums move into the limbs before they could overflow (each adds
    // less than 2^55, or 2^53 for a double's rest).
    struct Window {
        std::uint32_t base = 0;  // no vector lands at 0 (zeros, denormals): all take the element path there
        std::uint32_t adds = 0;
        I64x4 low[2] = {}, high[2] = {};
        static constexpr std::uint32_t kMostAdds = 127;  // two adds to each lane a step

        void flush(Accumulator& a) {
            for (int h = 0; h < 2; ++h)
                for (std::uint32_t j = 0; j < 4; ++j)
                    if constexpr (std::is_same_v<T, float>) {
                        a.limbs[base] += low[h][j] & 0xFFFFFFFF;
                        a.limbs[base + 1] += low[h][j] >> 32;
                    } else {
                        a.limbs[base] += low[h][j];
                        a.limbs[base + 1] += high[h][j] & 0xFFFFFFFF;
                        a.limbs[base + 2] += high[h][j] >> 32;
                    }
            low[0] = low[1] = high[0] = high[1] = I64x4{};
            adds = 0;
        }
    };

    // `count` elements from `p` on into `a` and `w`: whole vectors through
    // the filter where they fit it, the rest one by one.
    [[gnu::always_inline]] static inline void add_block(Accumulator& a, Window& w, const std::uint32_t* p,
                                                        std::uint64_t count) {
        std::uint64_t i = 0;
        for (; i + kStep <= count; i += kStep)
            if (!add_vector(a, w, p + i * kWordsPerElement))
                for (std::uint64_t e = i; e < i + kStep; ++e) add_one(a, p + e * kWordsPerElement);
        for (; i < count; ++i) add_one(a, p + i * kWordsPerElement);
    }

    // One step of elements into the window's lane sums, or false where one
    // of them does not fit it (and nothing is added). A zero or denormal
    // (exponent 0) gets position 2^k - 1, in no window, and so goes the
    // element path with the infinities and NaNs.
    [[gnu::always_inline]] static inline bool add_vector(Accumulator& a, Window& w, const std::uint32_t* p) {
        if constexpr (std::is_same_v<T, float>) {
            U32x8 u0, u1;
            std::memcpy(&u0, p, sizeof u0);
            std::memcpy(&u1, p + 8, sizeof u1);
            const U32x8 exponent0 = (u0 >> 23) & 0xFF, exponent1 = (u1 >> 23) & 0xFF;
            const U32x8 position0 = exponent0 - 1, position1 = exponent1 - 1;
            const U32x8 special0 = (U32x8)(exponent0 == 0xFF), special1 = (U32x8)(exponent1 == 0xFF);
            if (any(((position0 >> 5) ^ w.base) | ((position1 >> 5) ^ w.base) | special0 | special1) &&
                !(rebase(a, w, position0 >> 5, special0) && !any(special1) && !any((position1 >> 5) ^ w.base)))
                return false;
            add_floats(w, u0, position0);
            add_floats(w, u1, position1);
        } else {
            U64x4 u0, u1;
            std::memcpy(&u0, p, sizeof u0);
            std::memcpy(&u1, p + 8, sizeof u1);
            const U64x4 exponent0 = (u0 >> 52) & 0x7FF, exponent1 = (u1 >> 52) & 0x7FF;
            const U64x4 position0 = exponent0 - 1, position1 = exponent1 - 1;
            const U64x4 special0 = (U64x4)(exponent0 == 0x7FF), special1 = (U64x4)(exponent1 == 0x7FF);
            if (any(((position0 >> 5) ^ w.base) | ((position1 >> 5) ^ w.base) | special0 | special1) &&
                !(rebase(a, w, position0 >> 5, special0) && w.base == (position1 >> 5)[0] && !any(special1) &&
                  !any((position1 >> 5) ^ w.base)))
                return false;
            add_doubles(w, 0, u0, position0);
            add_doubles(w, 1, u1, position1);
        }
        a.flags |= PELKAR_EXACT_FLAG_NOT_NEGATIVE_ZERO;  // none is a zero: all are normal
        if (++w.adds == Window::kMostAdds) w.flush(a);
        return true;
    }

    // significand << shift of eight floats into the lane sums. Each 64-bit
    // lane takes an even element in its low half and an odd one in its high
    // half: both come out with a mask or a shift, where widening would shuffle.
    [[gnu::always_inline]] static inline void add_floats(Window& w, const U32x8& u, const U32x8& position) {
        const U64x4 significand = (U64x4)((u & 0x7FFFFF) | 0x800000);
        const U64x4 shift = (U64x4)(position & 31);
        const I32x8 sign = (I32x8)u >> 31;
        const I64x4 even_mask = (I64x4)__builtin_shufflevector(sign, sign, 0, 0, 2, 2, 4, 4, 6, 6);
        const I64x4 odd_mask = (I64x4)__builtin_shufflevector(sign, sign, 1, 1, 3, 3, 5, 5, 7, 7);
        const I64x4 even = (I64x4)((significand & 0xFFFFFFFF) << (shift & 0xFFFFFFFF));
        const I64x4 odd = (I64x4)((significand >> 32) << (shift >> 32));
        w.low[0] += (even ^ even_mask) - even_mask;
        w.low[1] += (odd ^ odd_mask) - odd_mask;
    }

    // significand << shift of four doubles as its low digit and the rest above it.
    [[gnu::always_inline]] static inline void add_doubles(Window& w, int h, const U64x4& u, const U64x4& position) {
        const U64x4 significand = (u & 0xFFFFFFFFFFFFFull) | (1ull << 52);
        const U64x4 shift = position & 31;
        const I64x4 low = (I64x4)((significand << shift) & 0xFFFFFFFF);
        const I64x4 rest = (I64x4)(significand >> (32 - shift));
        const I64x4 mask = -(I64x4)(u >> 63);
        w.low[h] += (low ^ mask) - mask;
        w.high[h] += (rest ^ mask) - mask;
    }

    // A step whose elements all land in one window other than the current
    // one moves the window there; false for any other step, which then goes
    // the element path.
    template <typename V>
    [[gnu::always_inline]] static inline bool rebase(Accumulator& a, Window& w, const V& limbs, const V& special) {
        const auto limb = limbs[0];
        if (limb == 0 || limb >= kLimbs || any(special) || any(limbs ^ limb)) return false;
        w.flush(a);
        w.base = static_cast<std::uint32_t>(limb);
        return true;
    }

    template <typename V, typename S>
    [[gnu::always_inline]] static inline bool all_equal(const V& v, S value) {
        return !any(v != value);
    }
    template <typename V>
    [[gnu::always_inline]] static inline bool any(const V& mask) {
        std::uint64_t words[sizeof(V) / 8];
        std::memcpy(words, &mask, sizeof mask);
        std::uint64_t seen = 0;
        for (const std::uint64_t w : words) seen |= w;
        return seen != 0;
    }

    // One element straight into the limbs.
    [[gnu::always_inline]] static inline void add_one(Accumulator& a, const std::uint32_t* p) {
        Bits bits;
        std::memcpy(&bits, p, sizeof bits);
        const Bits exponent = (bits >> kFractionBits) & kTopExponent;
        const Bits fraction = bits & ((Bits{1} << kFractionBits) - 1);
        const bool negative = (bits & kSignBit) != 0;
        if (exponent == kTopExponent) {
            a.flags |= fraction != 0 ? PELKAR_EXACT_FLAG_NAN
                       : negative    ? PELKAR_EXACT_FLAG_NEGATIVE_INFINITY
                                     : PELKAR_EXACT_FLAG_POSITIVE_INFINITY;
            return;
        }
        a.flags |= bits == kSignBit ? PELKAR_EXACT_FLAG_NEGATIVE_ZERO : PELKAR_EXACT_FLAG_NOT_NEGATIVE_ZERO;
        const std::uint64_t significand = exponent != 0 ? fraction | (Bits{1} << kFractionBits) : fraction;
        const auto position = static_cast<std::uint32_t>(exponent != 0 ? exponent - 1 : 0);
        const std::uint32_t limb = position >> 5, shift = position & 31;
        const std::uint64_t low = (significand & 0xFFFFFFFF) << shift;
        const std::uint64_t high = ((significand >> 32) << shift) + (low >> 32);
        const std::int64_t sign = negative ? -1 : 1;
        a.limbs[limb] += sign * static_cast<std::int64_t>(low & 0xFFFFFFFF);
        a.limbs[limb + 1] += sign * static_cast<std::int64_t>(high & 0xFFFFFFFF);
        if constexpr (std::is_same_v<T, double>) a.limbs[limb + 2] += sign * static_cast<std::int64_t>(high >> 32);
    }
};

}  // namespace pelkar
