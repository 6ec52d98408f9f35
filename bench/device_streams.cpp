#include "device_streams.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#if PELKAR_BENCH_WITH_VULKAN
#include <pelkar/vulkan_kernel.hpp>
#endif
#if PELKAR_BENCH_WITH_OPENCL
#include <pelkar/opencl_kernel.hpp>
#endif

namespace bench {
namespace {

// Mirrors the parameter block of kernels/device_read.comp and device_read.cl.
struct StreamParams {
    std::uint32_t input_position;
    std::uint32_t output_position;
    std::uint32_t n;
    std::uint32_t tile_count;
};
static_assert(sizeof(StreamParams) == 16);

// One way of streaming: its SPIR-V image (empty without the Vulkan back end)
// and the OpenCL build options of the same way.
struct StreamImage {
    bool copy;
    std::uint32_t tile_size;
    bool vectors;
    std::uint32_t trip;
    std::span<const std::uint32_t> words;
    std::string_view opencl_options;
};

// stream_<copy>_<B>_<vectors>_<trip>[] and kStreamImages, from CMakeLists.txt.
#include "stream_kernel_images.inc"

#if PELKAR_BENCH_WITH_OPENCL
// kStreamKernelSource, the text of kernels/device_read.cl.
#include "stream_kernel_source.inc"
#endif

struct StreamKernel {
    std::string name;
    std::vector<pelkar::KernelBuild> builds;
#if PELKAR_BENCH_WITH_OPENCL
    pelkar::OpenClProgram program;
#endif
    pelkar::Kernel kernel;
    const StreamImage* image;
};

const std::vector<StreamKernel>& stream_kernels() {
    static const std::vector<StreamKernel> kernels = [] {
        std::vector<StreamKernel> made;
        // Reserved: each kernel's builds point into it.
        made.reserve(std::size(kStreamImages));
        for (const StreamImage& image : kStreamImages) {
            StreamKernel& k = made.emplace_back();
            // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on chains of +.
            k.name = image.copy ? "device_copy<" : "device_read<";
            k.name += std::to_string(image.tile_size);
            k.name += image.vectors ? ", uvec4, trip " : ", uint, trip ";
            k.name += std::to_string(image.trip);
            k.name += '>';
#if PELKAR_BENCH_WITH_VULKAN
            k.builds.push_back({pelkar::kVulkanBackEnd, image.words.data(), image.words.size_bytes()});
#endif
#if PELKAR_BENCH_WITH_OPENCL
            k.program = {kStreamKernelSource, image.opencl_options, "device_stream"};
            k.builds.push_back({pelkar::kOpenClBackEnd, &k.program, sizeof(k.program)});
#endif
            k.kernel = pelkar::Kernel{k.name, image.tile_size, image.copy ? 0u : 1u, k.builds};
            k.image = &image;
        }
        return made;
    }();
    return kernels;
}

// Threads per launch to try: from a device's worth of tiles at a time to
// several rounds of them.
constexpr std::uint32_t kThreadCounts[] = {1u << 14, 1u << 16, 1u << 18};

}  // namespace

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
    if (on.get_kind() == pelkar::device_kind::host_emulation) return ways;
    const pelkar::accelerator_limits& limits = on.get_limits();
    for (const StreamKernel& k : stream_kernels()) {
        if (k.image->copy != (stream == Stream::copy) || k.image->tile_size > limits.max_tile_size) continue;
        const std::uint32_t per_thread = k.image->vectors ? 4 : 1;
        // No more tiles than give each thread one load.
        const std::uint32_t useful = std::max<std::uint32_t>(1, n / per_thread / k.image->tile_size);
        std::uint32_t previous = 0;
        for (const std::uint32_t threads : kThreadCounts) {
            const std::uint32_t tiles =
                std::clamp(threads / k.image->tile_size, 1u, std::min(useful, limits.max_tile_count));
            if (tiles == previous) continue;
            previous = tiles;
            ways.push_back({&k.kernel, k.image->vectors, k.image->trip, tiles});
        }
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
        if (stream == Stream::copy) extent = std::min(extent, output.section(done, extent).bindable_extent());
        done += extent;
    }
    tile_sums.assign(static_cast<std::size_t>(sections) * way.tile_count, 0);
    const pelkar::array_view<std::uint32_t> sums(static_cast<int>(tile_sums.size()), tile_sums);
    sums.mark_write_only();
    int section = 0;
    for (int done = 0; done < input.get_extent(); ++section) {
        auto in = input.section(done, input.get_extent() - done);
        int extent = in.bindable_extent();
        if (stream == Stream::copy) extent = std::min(extent, output.section(done, extent).bindable_extent());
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
