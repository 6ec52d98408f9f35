// The host build of the operator kernel (reduction/vulkan/operator.comp):
// each tile's best key and its first index, or its sum, as four words per
// tile. Thread l of tile t reads four-word vectors grid-stride from vector
// t * B + l on, so seen from the input, unit k of tile t is the B vectors
// (B x 4 words) at (k * tile_count + t) * B, one to each thread; the host
// build takes a unit's elements in one loop the compiler vectorises, and
// the elements past the last whole vector with the last unit. The order in
// which a tile's elements are taken does not change its result: the best is
// by key, then by the lower index, and the sums wrap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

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

    // Elements of a unit: B threads' vectors of four words.
    static constexpr std::uint64_t kUnitElements = std::uint64_t{B} * 4 / kWordsPerElement;

    static std::uint64_t tile_units(const HostLaunch& launch, std::uint32_t tile) {
        const std::uint64_t units = (std::uint64_t{params_of(launch).n} + kUnitElements - 1) / kUnitElements;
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
                        const std::uint64_t start = (unit * params.tile_count + tile) * kUnitElements;
                        take_block(launch, best, start, std::min<std::uint64_t>(start + kUnitElements, params.n));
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
            const std::uint64_t start = (unit * params.tile_count + tile) * kUnitElements;
            take_block(launch, best, start, std::min<std::uint64_t>(start + kUnitElements, params.n));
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

    // Keys side by side in one register of the wide path (two of the
    // baseline's). (A typedef: GCC 12 drops a dependent vector_size from an
    // alias declaration.)
    typedef Key Keys __attribute__((vector_size(32)));
    static constexpr std::uint64_t kLanes = sizeof(Keys) / sizeof(Key);
    // Registers of keys whose best is kept apart, so that the compare and
    // select of one does not wait on the last one's: one chain ran 64-bit
    // min at 2^26 on two threads at half the read's speed here.
    static constexpr std::uint64_t kChains = 4;
    static constexpr Key kSign = Key{1} << (8 * sizeof(Key) - 1);

    // `to` gets the better of it and `keys`, lane by lane (by reference: a
    // vector returned by value changes the x86 ABI). 64-bit keys are
    // compared with their sign bit flipped, as signed integers, since AVX2
    // has no unsigned 64-bit compare: a chain keeps its keys flipped and
    // unflips once at the end.
    [[gnu::always_inline]] static inline void take_better(Keys& to, const Keys& keys) {
        constexpr bool kMin = Operation == PELKAR_OPERATION_MIN;
        if constexpr (kWide) {
            typedef std::int64_t Signed __attribute__((vector_size(32)));
            const Signed x = (Signed)to, y = (Signed)keys;
            const Keys pick = (Keys)(kMin ? y < x : y > x);
            to = (keys & pick) | (to & ~pick);
        } else {
            to = kMin ? (keys < to ? keys : to) : (keys > to ? keys : to);
        }
    }

    // A register of elements' keys from element i on, as key_of gives them
    // one by one, their sign bits flipped where take_better wants it so.
    [[gnu::always_inline]] static inline void keys_at(Keys& key, const std::uint32_t* in, std::uint64_t i) {
        Keys bits;
        std::memcpy(&bits, in + i * kWordsPerElement, sizeof bits);
        key = bits;
        if constexpr (Element == PELKAR_ELEMENT_I32 || Element == PELKAR_ELEMENT_I64) {
            key = bits ^ kSign;
        } else if constexpr (Element == PELKAR_ELEMENT_F32 || Element == PELKAR_ELEMENT_F64) {
            constexpr Key kInfinity = static_cast<Key>(Element == PELKAR_ELEMENT_F64 ? 0x7FF0000000000000 : 0x7F800000);
            typedef std::make_signed_t<Key> SignedKeys __attribute__((vector_size(32)));
            const Keys flip = (Keys)((SignedKeys)bits >> (8 * sizeof(Key) - 1)) | kSign;
            const Keys nan = (Keys)((bits & ~kSign) > kInfinity);
            key = Operation == PELKAR_OPERATION_MIN ? (bits ^ flip) & ~nan : (bits ^ flip) | nan;
        }
        if constexpr (kWide) key ^= kSign;
    }

    // Elements [begin, end) of the launch into `best`: the block's best key
    // in vector loops without branches, and only where that key can win, a
    // second pass (over what the first left in the cache) for its first
    // index.
    [[gnu::always_inline]] static inline void take_block(const HostLaunch& launch, Best& best, std::uint64_t begin,
                                                         std::uint64_t end) {
        const std::uint32_t* const in = launch.bindings[0] + params_of(launch).input_position;
        if constexpr (kExtreme) {
            constexpr bool kMin = Operation == PELKAR_OPERATION_MIN;
            constexpr Key kNone = kMin ? static_cast<Key>(~Key{0}) : Key{0};
            constexpr Key kFlip = kWide ? kSign : 0;
            Keys chains[kChains];
            for (Keys& chain : chains) chain = Keys{} + (kNone ^ kFlip);
            std::uint64_t i = begin;
            for (; i + kChains * kLanes <= end; i += kChains * kLanes)
                for (std::uint64_t c = 0; c < kChains; ++c) {
                    Keys keys;
                    keys_at(keys, in, i + c * kLanes);
                    take_better(chains[c], keys);
                }
            for (std::uint64_t c = 1; c < kChains; ++c) take_better(chains[0], chains[c]);
            Key block = kNone;
            for (std::uint64_t j = 0; j < kLanes; ++j) {
                const Key key = static_cast<Key>(chains[0][j] ^ kFlip);
                block = kMin ? std::min(block, key) : std::max(block, key);
            }
            for (; i < end; ++i) {
                const Key key = key_of<Element, Operation>(bits_at(in, i));
                block = kMin ? std::min(block, key) : std::max(block, key);
            }
            if (kMin ? block > best.value : block < best.value) return;
            for (i = begin; i < end; ++i)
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
