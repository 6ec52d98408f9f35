// The reduction engine: sums a view of unsigned 32-bit values that lives on an
// accelerator, modulo 2^32, with one tiled launch per piece of device memory
// that the view covers (one, unless the view exceeds what one binding of the
// device holds) and a host pass over at most kMaxTiles partial sums each.
#pragma once

#include <cstdint>
#include <vector>

#include <pelkar/accel.hpp>

namespace pelkar {

class Reducer {
public:
    // Runs on the default accelerator. Readies the kernel instances that the
    // accelerator can run: those whose tile fits its limits.
    Reducer();
    explicit Reducer(pelkar::accelerator_view on);

    // The sum of all elements of `values`, which must lie on this reducer's
    // accelerator. Returns once the sum is final. One call at a time.
    std::uint32_t reduce(pelkar::array_view<std::uint32_t> values);

private:
    // One launch over a view that one binding holds.
    std::uint32_t reduce_in_one_launch(const pelkar::array_view<std::uint32_t>& values);

    std::vector<std::uint32_t> partial_sums;  // one entry per tile, allocated once
    pelkar::accelerator_view accel_view;
    std::uint32_t tile_size_cap;  // the largest tile size of the table that accel_view runs
};

}  // namespace pelkar
