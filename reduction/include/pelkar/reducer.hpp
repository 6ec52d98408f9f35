// The reduction engine: sums a view of unsigned 32-bit values that lives on an
// accelerator, modulo 2^32, with one tiled launch and a host pass over at most
// kMaxTiles partial sums.
#pragma once

#include <cstdint>
#include <vector>

#include <pelkar/accel.hpp>

namespace pelkar {

class Reducer {
public:
    // Runs on the default accelerator.
    Reducer();
    explicit Reducer(pelkar::accelerator_view on);

    // The sum of all elements of `values`, which must lie on this reducer's
    // accelerator. Returns once the sum is final. One call at a time.
    std::uint32_t reduce(pelkar::array_view<std::uint32_t> values);

private:
    std::vector<std::uint32_t> partial_sums;  // one entry per tile, allocated once
    pelkar::accelerator_view accel_view;
};

}  // namespace pelkar
