// The reduction engine: sums a view of unsigned 32-bit values that lives on an
// accelerator, modulo 2^32, with one tiled launch per piece of device memory
// that the view covers (one, unless the view exceeds what one binding of the
// device holds) and a host pass over at most kMaxTiles partial sums each.
//
// Threads: calls of reduce() on one Reducer take turns (a second caller waits
// for the first to finish), since they share its partial-sum buffer. Reducers
// on different threads may share one accelerator, and so may arrays: both
// back ends take their callers' launches and copies in turn (the Vulkan
// device under its lock, the host emulation's launches and team copies under
// its own; its other copies touch only the caller's memory).
#pragma once

// MSVC keeps __cplusplus at 199711L unless /Zc:__cplusplus; _MSVC_LANG is its real value.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "pelkar needs C++20: compile with -std=c++20 (MSVC: /std:c++20) or later"
#endif

#include <cstdint>
#include <mutex>
#include <vector>

#include <pelkar/accel.hpp>

namespace pelkar {

class Reducer {
public:
    // Runs on the default accelerator. Readies the kernel instances that the
    // accelerator can run: those whose tile fits its limits.
    Reducer();
    explicit Reducer(pelkar::accelerator_view on);

    // Threads share a Reducer by reference; its lock never moves.
    Reducer(const Reducer&) = delete;
    Reducer& operator=(const Reducer&) = delete;

    // The sum of all elements of `values`, which must lie on this reducer's
    // accelerator. Returns once the sum is final. Safe to call from several
    // threads at once: the calls run one after another.
    std::uint32_t reduce(pelkar::array_view<std::uint32_t> values);

private:
    // One launch over a view that one binding holds.
    std::uint32_t reduce_in_one_launch(const pelkar::array_view<std::uint32_t>& values);

    std::mutex turn;                          // held by the reduce() under way
    std::vector<std::uint32_t> partial_sums;  // one entry per tile, allocated once
    pelkar::accelerator_view accel_view;
    std::uint32_t tile_size_cap;  // the largest tile size of the table that accel_view runs
};

}  // namespace pelkar
