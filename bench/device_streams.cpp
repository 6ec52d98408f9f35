#include "device_streams.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <string_view>

#include "stream_shapes.hpp"

namespace bench {
namespace {

// Mirrors the parameter block of kernels/device_read.comp and device_read.cl.
struct StreamParams {
    std::uint32_t input_position;
    std::uint32_t output_position;
    std::uint32_t n;
    std::uint32_t tile_count;
};
// Four 32-bit words with no padding. This catches a field added on one side, but not two fields
// swapped, so keep the order in step with the shader by hand.
static_assert(sizeof(StreamParams) == 16);

struct StreamKernel {
    std::string name;
    std::vector<pelkar::KernelBuild> builds;
    pelkar::Kernel kernel;
    const StreamShape* shape;
};

const std::vector<StreamKernel>& stream_kernels() {
    static const std::vector<StreamKernel> kernels = [] {
        std::vector<StreamKernel> made;
        // Reserved: each kernel's builds point into it.
        made.reserve(std::size(kStreamShapes));
        for (std::size_t row = 0; row < std::size(kStreamShapes); ++row) {
            const StreamShape& shape = kStreamShapes[row];
            StreamKernel& k = made.emplace_back();
            // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on chains of +.
            k.name = shape.copy ? "device_copy<" : "device_read<";
            k.name += std::to_string(shape.tile_size);
            k.name += shape.vectors ? ", uvec4, trip " : ", uint, trip ";
            k.name += std::to_string(shape.trip);
            k.name += '>';
            // Every back end of the list with streaming kernels (stream_shapes.hpp).
#define PELKAR_BENCH_STREAMS(name) k.builds.push_back(stream_builds::name::stream_kernel_build(row));
#include "stream_back_ends.inc"
#undef PELKAR_BENCH_STREAMS
            k.kernel = pelkar::Kernel{k.name, shape.tile_size, shape.copy ? 0u : 1u, k.builds};
            k.shape = &shape;
        }
        return made;
    }();
    return kernels;
}

// Threads per launch to try: from a device's worth of tiles at a time to
// several rounds of them.
constexpr std::uint32_t kThreadCounts[] = {1u << 14, 1u << 16, 1u << 18};

// The tiles of the fill-device plan's launch over n words, as
// reduction/fill_plan.hpp plans them (fill_shape, then fill_tile_count):
// repeated here, as the bench sees only the engine's public face, so that the
// ceiling reads exactly as that kernel does. The tile size is the largest
// fill size the device runs, 0 where none.
constexpr std::uint32_t kFillThreadsPerComputeUnit = 2048, kFillThreadsByDefault = (16u << 20) / 64,
                        kFillVectorsPerTrip = 4, kFillMaxTrips = 16384;
std::uint32_t fill_tile_size(const pelkar::accelerator_limits& limits) {
    for (const std::uint32_t size : kEngineFillTileSizes)  // largest first
        if (size <= limits.max_tile_size) return size;
    return 0;
}
std::uint32_t fill_tile_count(const pelkar::accelerator_limits& limits, std::uint64_t n) {
    const std::uint64_t b = fill_tile_size(limits);
    const std::uint64_t threads = limits.compute_units > 0
                                      ? std::uint64_t{limits.compute_units} * kFillThreadsPerComputeUnit
                                      : kFillThreadsByDefault;
    const std::uint64_t device_tiles =
        std::clamp<std::uint64_t>(threads / b, 1, std::max<std::uint32_t>(limits.max_tile_count, 1));
    const std::uint64_t vectors = std::max<std::uint64_t>(n / 4, 1);
    const std::uint64_t useful = (vectors + b * kFillVectorsPerTrip - 1) / (b * kFillVectorsPerTrip);
    const std::uint64_t fewest = (vectors + b * kFillMaxTrips - 1) / (b * kFillMaxTrips);
    return static_cast<std::uint32_t>(std::max(std::min(device_tiles, useful), fewest));
}

}  // namespace

// A 64-thread tile with four-word loads, trip 8 and 256 tiles gives "B64_uvec4_trip8_tiles256".
std::string name_of(const StreamWay& way) {
    std::string name = "B";
    name += std::to_string(way.kernel->tile_size);
    name += way.vectors ? "_uvec4_trip" : "_uint_trip";
    name += std::to_string(way.trip);
    name += "_tiles";
    name += std::to_string(way.tile_count);
    return name;
}

std::vector<StreamWay> stream_ways(const pelkar::accelerator& on, Stream stream, std::uint32_t n) {
    std::vector<StreamWay> ways;
    // A device's path starts with its back end's name (vulkan:<uuid>, host):
    // a back end with no streaming kernels in bench/ (the host emulation) has
    // no way.
    const std::string_view path = on.get_device_path();
    const std::string_view back_end = path.substr(0, path.find(':'));
    const pelkar::accelerator_limits& limits = on.get_limits();
    for (const StreamKernel& k : stream_kernels()) {
        if (k.shape->copy != (stream == Stream::copy) || k.shape->tile_size > limits.max_tile_size ||
            k.kernel.build_for(back_end) == nullptr)
            continue;
        const std::uint32_t per_thread = k.shape->vectors ? 4 : 1;
        // No more tiles than give each thread one load.
        const std::uint32_t useful = std::max<std::uint32_t>(1, n / per_thread / k.shape->tile_size);
        std::vector<std::uint32_t> counts;
        for (const std::uint32_t threads : kThreadCounts)
            counts.push_back(std::clamp(threads / k.shape->tile_size, 1u, std::min(useful, limits.max_tile_count)));
        // The fill kernel's own shape: its tile size, four vectors a trip, its tiles.
        if (!k.shape->copy && k.shape->vectors && k.shape->trip == kFillVectorsPerTrip &&
            k.shape->tile_size == fill_tile_size(limits))
            counts.push_back(fill_tile_count(limits, n));
        // std::unique, not std::ranges::unique: clang 14 (the tidy step's)
        // cannot instantiate the subrange that the latter returns with
        // GCC 12's library.
        std::sort(counts.begin(), counts.end());
        counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
        for (const std::uint32_t tiles : counts) ways.push_back({&k.kernel, k.shape->vectors, k.shape->trip, tiles});
    }
    return ways;
}

std::uint32_t stream_pass(const pelkar::accelerator_view& on, const StreamWay& way, Stream stream,
                          const pelkar::array_view<std::uint32_t>& input,
                          const pelkar::array_view<std::uint32_t>& output, std::vector<std::uint32_t>& tile_sums) {
    // One launch per piece of device memory, as reduce() makes.
    int sections = 0;
    for (int done = 0; done < input.get_extent(); ++sections) {
        const auto in = input.section(done, input.get_extent() - done);
        int extent = in.bindable_extent();
        if (stream == Stream::copy)
            extent = std::min<std::int64_t>(extent, output.section(done, extent).bindable_extent());
        done += extent;
    }
    tile_sums.assign(static_cast<std::size_t>(sections) * way.tile_count, 0);
    const pelkar::array_view<std::uint32_t> sums(static_cast<int>(tile_sums.size()), tile_sums);
    sums.mark_write_only();
    int section = 0;
    for (int done = 0; done < input.get_extent(); ++section) {
        auto in = input.section(done, input.get_extent() - done);
        int extent = in.bindable_extent();
        if (stream == Stream::copy)
            extent = std::min<std::int64_t>(extent, output.section(done, extent).bindable_extent());
        in = in.section(0, extent);
        const auto out = stream == Stream::copy ? output.section(done, extent)
                                                : sums.section(section * static_cast<int>(way.tile_count),
                                                               static_cast<int>(way.tile_count));
        if (in.binding_position() % 4 != 0 || out.binding_position() % 4 != 0)
            throw pelkar::runtime_exception("a streaming view starts between four-word vectors",
                                            pelkar::kInvalidArgument);
        const StreamParams params{static_cast<std::uint32_t>(in.binding_position()),
                                  static_cast<std::uint32_t>(out.binding_position()),
                                  static_cast<std::uint32_t>(extent), way.tile_count};
        pelkar::launch(on, *way.kernel, {static_cast<int>(way.tile_count), static_cast<int>(way.kernel->tile_size)}, in,
                       out, std::as_bytes(std::span(&params, 1)));
        done += extent;
    }
    if (stream == Stream::copy) {
        // A copy's launches write device memory: a one-word read-back waits for them.
        std::uint32_t last = 0;
        pelkar::copy(output.section(output.get_extent() - 1, 1), pelkar::array_view<std::uint32_t>(1, &last));
        return 0;
    }
    sums.synchronize();
    std::uint32_t sum = 0;
    for (std::uint32_t s : tile_sums) sum += s;
    return sum;
}

}  // namespace bench
