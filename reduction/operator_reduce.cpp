// The Reducer's operators: min, max and their positions of every element
// type, and the 64-bit and widened sums, by one launch of the operator
// kernel per piece of device memory that the view covers, the tiles'
// results finished on the host; the 32-bit and float sums go the ways that
// reduce(view) goes.
#include <pelkar/reducer.hpp>

#include <algorithm>
#include <bit>
#include <span>
#include <string>

#include "launch_parts.hpp"
#include "operator_kernels.hpp"
#include "operator_keys.hpp"
#include "reduce_params.hpp"

namespace pelkar {
namespace {

// Relies on the numeric order of the operation codes: the codes up to PELKAR_OPERATION_MAX pick a
// winner, while the sums lie above it.
constexpr bool is_extreme(int instance) {
    return kOperatorInstances[static_cast<std::size_t>(instance)].operation <= PELKAR_OPERATION_MAX;
}

// Whether (value, index) beats the best so far: the better key, or the same
// key at a lower index, so that the first occurrence wins.
bool beats(int operation, std::uint64_t value, std::int64_t index, std::uint64_t best, std::int64_t best_index) {
    // Both values are keys, so an unsigned comparison orders signed and floating elements too:
    // int32 -1 has key 0x7FFFFFFF, below 0x80000000, the key of 0.
    if (value != best) return operation == PELKAR_OPERATION_MIN ? value < best : value > best;
    return index < best_index;
}

template <operation Op>
constexpr const char* operator_name() {
    switch (Op) {
    case operation::min: return "min";
    case operation::max: return "max";
    case operation::min_position: return "min_position";
    default: return "max_position";
    }
}

}  // namespace

// Looks up the instance's kernel, choosing and preparing it at first use and keeping the pointer
// for later calls. It changes members without locking, so the caller must hold turn_, as
// apply_operator does.
const Kernel& Reducer::operator_kernel_for(int instance) {
    if (operator_kernels_.empty()) operator_kernels_.assign(kOperatorInstances.size(), nullptr);
    // A reference to the cache slot, so the assignment in the loop fills the cache.
    const Kernel*& kernel = operator_kernels_[static_cast<std::size_t>(instance)];
    if (kernel == nullptr) {
        // The fill-device plan's shape; the subgroup step where the device
        // has subgroup arithmetic and the back end a build of it (the host
        // emulation has none), else the tile-shared tree.
        const FillShape shape = operator_shape(accel_view.get_accelerator().get_limits());
        // The tile-shared tree comes last and its failure is rethrown, so the loop ends either
        // with a prepared kernel or by an exception.
        for (const bool subgroup : {true, false}) {
            if (subgroup && !shape.subgroup) continue;
            const Kernel* candidate =
                pelkar::operator_kernel(static_cast<std::size_t>(instance), shape.tile_size, subgroup);
            try {
                pelkar::prepare(accel_view, *candidate);
            } catch (const runtime_exception& e) {
                // Only kInvalidArgument on the subgroup attempt means "try the other step". Any
                // other error leaves the slot null, so a later call tries again.
                if (!subgroup || e.get_error_code() != kInvalidArgument) throw;
                continue;
            }
            kernel = candidate;
            break;
        }
        // Sized for the most tiles a launch of this shape can have. The shape depends on the
        // device's limits alone, so every instance needs the same size.
        operator_words_.resize(std::size_t{fill_max_tiles(shape)} * PELKAR_OPERATOR_TILE_WORDS);
    }
    return *kernel;
}

// Launches once over n elements and folds the tiles' results on the host. For min and max the
// result holds a key and an index counted from the start of `words`; for sums the index stays -1.
Reducer::OperatorResult Reducer::apply_in_one_launch(const array_view<std::uint32_t>& words, std::uint32_t n,
                                                     int instance) {
    // Must come before the output view is made, because the first call sizes operator_words_.
    const Kernel& kernel = operator_kernel_for(instance);
    const std::uint32_t words_per_element =
        is_wide_element(kOperatorInstances[static_cast<std::size_t>(instance)].element) ? 2 : 1;
    // Tiles are planned by words, not elements: 1000 int64 elements count as 2000 words.
    const std::uint32_t tiles =
        operator_tile_count(n, words_per_element, operator_shape(accel_view.get_accelerator().get_limits()));
    array_view<std::uint32_t> output(static_cast<int>(tiles * PELKAR_OPERATOR_TILE_WORDS), operator_words_);
    output.mark_write_only();
    // Positions in words: the kernel reads a 64-bit element as two of them.
    const ReduceParams block{static_cast<std::uint32_t>(words.binding_position()),
                             static_cast<std::uint32_t>(output.binding_position()), n, tiles};
    pelkar::launch(accel_view, kernel, {static_cast<int>(tiles), static_cast<int>(kernel.tile_size)}, words, output,
                   std::as_bytes(std::span(&block, 1)));
    // The loop below reads operator_words_ directly, so the results must be back in host memory
    // first.
    output.synchronize();
    const int operation = kOperatorInstances[static_cast<std::size_t>(instance)].operation;
    OperatorResult result{0, -1};
    for (std::uint32_t t = 0; t < tiles; ++t) {
        const std::uint32_t* const tile = operator_words_.data() + std::size_t{t} * PELKAR_OPERATOR_TILE_WORDS;
        // Low word first, widened before the shift: words 5 and 1 make 4294967301.
        const std::uint64_t value = tile[0] | std::uint64_t{tile[1]} << 32;
        if (!is_extreme(instance)) {
            // Wraps modulo 2^64, which keeps the right bits for signed sums as well.
            result.value += value;
        } else if (tile[2] != PELKAR_OPERATOR_NO_INDEX &&
                   (result.index < 0 || beats(operation, value, tile[2], result.value, result.index))) {
            result = {value, tile[2]};
        }
    }
    return result;
}

// Runs the instance over each part of the view and merges the parts' results. The lock spans all
// parts, since they share operator_words_ and the kernel cache.
template <element_type T>
Reducer::OperatorResult Reducer::apply_operator(const array_view<T>& values, int instance) {
    const std::lock_guard lock(turn_);
    const int operation = kOperatorInstances[static_cast<std::size_t>(instance)].operation;
    OperatorResult total{0, -1};
    // A part's indices start at its place in the view.
    for_each_launch_part(values, accel_view, [&](const array_view<T>& part, std::int64_t first) {
        // The view is recast to words, but the count passed stays in elements: 1000 doubles give a
        // 2000-word view and n = 1000.
        const OperatorResult r = apply_in_one_launch(part.template reinterpret_as<std::uint32_t>(),
                                                     static_cast<std::uint32_t>(part.get_extent()), instance);
        if (!is_extreme(instance)) {
            // Adding `first` turns a part's index into the view's: index 5 in a part starting at
            // 1000 is 1005. Ties between parts then also go to the lowest index in the view.
            total.value += r.value;
        } else if (total.index < 0 || beats(operation, r.value, r.index + first, total.value, total.index)) {
            total = {r.value, r.index + first};
        }
    });
    return total;
}

template <element_type T, operation Op>
requires reducible_with<T, Op> reduce_result_t<T, Op> Reducer::reduce(array_view<T> values, reduce_operator<Op>) {
    constexpr int kElement = element_code<T>();
    if constexpr (Op == operation::sum) {
        // Must precede the call of reduce(values), which throws on an empty view instead of
        // returning zero.
        if (values.get_extent() < 1) return T{};
        if constexpr (std::same_as<T, std::uint32_t> || std::floating_point<T>) {
            return reduce(values);
        } else if constexpr (std::same_as<T, std::int32_t>) {
            // Modulo 2^32 the signed sum has the unsigned sum's bits.
            return std::bit_cast<std::int32_t>(reduce(values.template reinterpret_as<std::uint32_t>()));
        } else {
            // int64 shares the uint64 instance, because two's complement addition gives the same
            // bits: -1 + 2 wraps to 1.
            constexpr int kInstance = operator_instance_index(PELKAR_ELEMENT_U64, PELKAR_OPERATION_SUM);
            // Stops the build if the instance list lacks this pair; an index of -1 would otherwise
            // be used to subscript the list.
            static_assert(kInstance >= 0);
            return std::bit_cast<T>(apply_operator(values, kInstance).value);
        }
    } else if constexpr (Op == operation::widened_sum) {
        if (values.get_extent() < 1) return 0;
        constexpr int kInstance = operator_instance_index(kElement, PELKAR_OPERATION_WIDENED_SUM);
        static_assert(kInstance >= 0);
        return std::bit_cast<reduce_result_t<T, Op>>(apply_operator(values, kInstance).value);
    } else {
        // Unlike a sum, a minimum or maximum has no neutral value to return for an empty view.
        if (values.get_extent() < 1)
            throw runtime_exception(std::string("Invalid - the array_view has no elements, so no ") +
                                        operator_name<Op>() + " exists.",
                                    kInvalidArgument);
        // The position operators share the min and max instances, since each result carries its
        // index anyway.
        constexpr bool kMin = Op == operation::min || Op == operation::min_position;
        constexpr int kInstance = operator_instance_index(kElement, kMin ? PELKAR_OPERATION_MIN : PELKAR_OPERATION_MAX);
        static_assert(kInstance >= 0);
        const OperatorResult r = apply_operator(values, kInstance);
        // The result is a key and must be decoded: 0x7FFFFFFD becomes int32 -3. A winning NaN
        // comes back as the quiet NaN, without its original payload.
        const T value = element_of_key<T>(r.value);
        if constexpr (Op == operation::min || Op == operation::max)
            return value;
        else
            return indexed_value<T>{r.index, value};
    }
}

// The template's body is in this source file, so other files can link only to the instantiations
// listed here; a new element type needs its own line.
#define PELKAR_OPERATORS_OF(T)                                                                          \
    template T Reducer::reduce(array_view<T>, reduce_operator<operation::sum>);                         \
    template T Reducer::reduce(array_view<T>, reduce_operator<operation::min>);                         \
    template T Reducer::reduce(array_view<T>, reduce_operator<operation::max>);                         \
    template indexed_value<T> Reducer::reduce(array_view<T>, reduce_operator<operation::min_position>); \
    template indexed_value<T> Reducer::reduce(array_view<T>, reduce_operator<operation::max_position>);
PELKAR_OPERATORS_OF(std::int32_t)
PELKAR_OPERATORS_OF(std::uint32_t)
PELKAR_OPERATORS_OF(std::int64_t)
PELKAR_OPERATORS_OF(std::uint64_t)
PELKAR_OPERATORS_OF(float)
PELKAR_OPERATORS_OF(double)
#undef PELKAR_OPERATORS_OF
template std::int64_t Reducer::reduce(array_view<std::int32_t>, reduce_operator<operation::widened_sum>);
template std::uint64_t Reducer::reduce(array_view<std::uint32_t>, reduce_operator<operation::widened_sum>);

}  // namespace pelkar
