// The read and copy ceilings of a device, measured through the runtime's own
// launch with the bench's streaming kernels (kernels/, built per back end in
// bench/<name>/): the fastest of several ways of reading (word or four-word
// loads, tile sizes, loads in flight per thread, tile counts) is what the
// device gives any kernel, and what reduce() is read against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>

namespace bench {

enum class Stream { read, copy };

// One way of streaming: its kernel and the tiles of its launch.
struct StreamWay {
    const pelkar::Kernel* kernel;
    bool vectors;
    std::uint32_t trip;
    std::uint32_t tile_count;
};

std::string name_of(const StreamWay& way);

// Every way the accelerator runs over n words; empty where the bench has no
// streaming kernels for its back end (the host emulation, whose ceiling is
// the host read strategies).
std::vector<StreamWay> stream_ways(const pelkar::accelerator& on, Stream stream, std::uint32_t n);

// One pass of `way` over `input` (into `output` for a copy, which must be as
// long): returns the sum of the words read, so that a dropped read shows; a
// copy returns 0. The views start at a multiple of four words.
std::uint32_t stream_pass(const pelkar::accelerator_view& on, const StreamWay& way, Stream stream,
                          const pelkar::array_view<std::uint32_t>& input,
                          const pelkar::array_view<std::uint32_t>& output, std::vector<std::uint32_t>& tile_sums);

}  // namespace bench
