// The reduction engine: sums a view of unsigned 32-bit values that lives on an
// accelerator, modulo 2^32, with one tiled launch per piece of device memory
// that the view covers (one, unless the view exceeds what one binding of the
// device holds) and a host pass over its partial sums: at most kMaxTiles by
// default, as many as fill the device with fill_device.
//
// Threads: calls of reduce() on one Reducer take turns (a second caller waits
// for the first to finish), since they share its partial-sum buffer. Reducers
// on different threads may share one accelerator, and so may arrays: every
// back end takes its callers' launches and copies in turn (a Vulkan or
// OpenCL device under its lock, the host emulation's launches and team
// copies under its own; its other copies touch only the caller's memory).
#pragma once

// MSVC keeps __cplusplus at 199711L unless /Zc:__cplusplus; _MSVC_LANG is its real value.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "pelkar needs C++20: compile with -std=c++20 (MSVC: /std:c++20) or later"
#endif

#include <cstdint>
#include <mutex>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/exact_sum.hpp>
#include <pelkar/operators.hpp>

namespace pelkar {

// Asks a Reducer for the plan that fills the device: as many tiles as keep
// the accelerator's memory busy (from its core count where it reports one,
// else enough for 16 MiB of loads in flight), each thread reading four-word
// vectors several at a time, the tile's sum by subgroup additions where the
// device has them in compute shaders (else the tile-shared tree), and the
// tiles' sums added on the host. For library users; the programs keep the
// default plan, which their reports are defined by. The host emulation plans
// as by default either way, as does a device whose largest tile has fewer
// than 32 threads or whose back end has no build of the plan's kernel.
struct fill_device_t {
    explicit fill_device_t() = default;
};
inline constexpr fill_device_t fill_device{};

class Reducer {
public:
    // Runs on the default accelerator. Readies the kernel instances that the
    // accelerator can run: those whose tile fits its limits.
    Reducer();
    explicit Reducer(pelkar::accelerator_view on);
    // The same sums by the fill-device plan; readies its one kernel.
    Reducer(pelkar::accelerator_view on, fill_device_t);

    // Threads share a Reducer by reference; its lock never moves.
    Reducer(const Reducer&) = delete;
    Reducer& operator=(const Reducer&) = delete;

    // The sum of all elements of `values`, which must lie on this reducer's
    // accelerator. Returns once the sum is final. Safe to call from several
    // threads at once: the calls run one after another.
    std::uint32_t reduce(pelkar::array_view<std::uint32_t> values);

    // The sum of a view of floats or doubles: the exact sum of its elements,
    // rounded once to nearest, ties to even (see exact_sum::value() for NaN,
    // the infinities and zeros). The same bits on every accelerator, for
    // either plan and any split of the values, since no device rounds.
    float reduce(pelkar::array_view<float> values);
    double reduce(pelkar::array_view<double> values);

    // The exact sum itself, not yet rounded: to add to sums made elsewhere
    // (pelkar::mpi adds the ranks' sums so) before the one rounding.
    template <exactly_summed T>
    exact_sum<T> accumulate(pelkar::array_view<T> values);

    // `values` under an operator of <pelkar/operators.hpp>: pelkar::sum,
    // widened_sum, min, max, min_position or max_position. A view with no
    // elements (a moved-from one) sums to 0; min, max and the positions
    // refuse it (kInvalidArgument), as no value exists. reduce(v, pelkar::sum)
    // of an unsigned 32-bit view is reduce(v), of a float or double view
    // reduce(v), the exact sum; min, max and the positions are the same on
    // every accelerator and for every plan.
    template <element_type T, operation Op>
    requires reducible_with<T, Op> reduce_result_t<T, Op> reduce(pelkar::array_view<T> values, reduce_operator<Op>);

    // Whether reduce() runs the fill-device plan: asked for, and the
    // accelerator's back end has its kernel for a tile the device runs.
    bool fills_device() const noexcept { return fill_kernel_ != nullptr; }

private:
    // Readies the default plan's instances that the accelerator can run.
    void prepare_default_plan();
    // Readies the fill-device plan where the accelerator runs it; false
    // leaves the default plan.
    bool take_fill_plan();

    // One launch over a view that one binding holds.
    std::uint32_t reduce_in_one_launch(const pelkar::array_view<std::uint32_t>& values);

    std::uint32_t reduce_filling_device(const pelkar::array_view<std::uint32_t>& values);

    // The exact sum's kernel for T on this accelerator, readied at first use.
    template <exactly_summed T>
    const pelkar::Kernel& exact_kernel();
    template <exactly_summed T>
    void accumulate_in_one_launch(const pelkar::array_view<T>& values, const pelkar::Kernel& kernel, exact_sum<T>& sum);

    // The operator kernel's result over a launch or a whole view: the best
    // key and its first index, or the sum.
    struct OperatorResult {
        std::uint64_t value;
        std::int64_t index;
    };
    // `words`, `n` elements of instance `instance` (of kOperatorInstances),
    // in one launch per piece of device memory.
    template <element_type T>
    OperatorResult apply_operator(const pelkar::array_view<T>& values, int instance);
    OperatorResult apply_in_one_launch(const pelkar::array_view<std::uint32_t>& words, std::uint32_t n, int instance);
    const pelkar::Kernel& operator_kernel_for(int instance);

    std::mutex turn_;                         // held by the reduce() under way
    std::vector<std::uint32_t> partial_sums;  // one entry per tile, allocated once
    pelkar::accelerator_view accel_view;
    std::uint32_t tile_size_cap;  // the largest tile size of the table that accel_view runs
    // The fill-device plan's kernel and shape; null: the default plan.
    const pelkar::Kernel* fill_kernel_ = nullptr;
    std::uint32_t fill_tile_size_ = 0;
    std::uint32_t fill_device_tiles_ = 0;
    // The exact sum's kernels (float, double), null until first used, and
    // the buffer their tiles' accumulators land in.
    const pelkar::Kernel* exact_kernels_[2] = {nullptr, nullptr};
    std::vector<std::uint32_t> exact_words_;
    // The operator kernels by instance, null until first used, and the
    // buffer their tiles' results land in.
    std::vector<const pelkar::Kernel*> operator_kernels_;
    std::vector<std::uint32_t> operator_words_;
};

}  // namespace pelkar
