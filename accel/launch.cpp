#include <string>

#include <pelkar/back_end/device.hpp>
#include <pelkar/back_end/internals.hpp>

namespace pelkar {
namespace {

detail::Binding bind(const array_view<std::uint32_t>& view, const std::shared_ptr<detail::Device>& on) {
    using detail::Internals;
    if (const auto& host = Internals::host(view)) {
        // The view alone, not its whole region: a back end that stages host
        // memory moves and binds only what the launch reads.
        const std::uint64_t size = std::uint64_t(view.get_extent()) * sizeof(std::uint32_t);
        const accelerator_limits& limits = on->limits();
        if (size > std::min(limits.max_binding_bytes, limits.max_allocation_bytes))
            throw runtime_exception("Invalid - a launch binding of " + std::to_string(view.get_extent()) +
                                        " elements of host memory exceeds one binding of accelerator \"" + on->path() +
                                        "\" (" + std::to_string(limits.max_binding_bytes) +
                                        " bytes); launch on each bindable_extent(on) of it in turn.",
                                    kInvalidArgument);
        // A host region lies in the address space, and so does the view.
        return {nullptr, host.get(), static_cast<std::size_t>(view.position() * sizeof(std::uint32_t)),
                static_cast<std::size_t>(size)};
    }
    const auto& storage = Internals::storage(view);
    if (!storage) throw runtime_exception("Invalid - a launch binding has no buffer.", kInvalidArgument);
    if (Internals::device(view) != on)
        throw runtime_exception("Invalid - a launch binding lives on another accelerator.", kInvalidArgument);
    const std::uint64_t start = view.position() * sizeof(std::uint32_t);
    const std::uint64_t size = std::uint64_t(view.get_extent()) * sizeof(std::uint32_t);
    const std::uint64_t piece = start / storage->piece_bytes;
    const std::uint64_t in_piece = start - piece * storage->piece_bytes;
    if (in_piece + size > storage->piece_bytes)
        throw runtime_exception("Invalid - a launch binding of " + std::to_string(view.get_extent()) +
                                    " elements runs into the next piece of its array (pieces of " +
                                    std::to_string(storage->piece_bytes) +
                                    " bytes, as the accelerator's largest binding and allocation allow); "
                                    "launch on each bindable_extent() of it in turn.",
                                kInvalidArgument);
    // The range starts at the aligned offset just before the view, so that it
    // holds the view and as little else as the alignment allows.
    const std::uint64_t offset = in_piece - in_piece % storage->binding_alignment;
    return {storage->pieces[static_cast<std::size_t>(piece)].get(), nullptr, static_cast<std::size_t>(offset),
            static_cast<std::size_t>(in_piece + size - offset)};
}

// A build without an image would be followed into nothing by the back end
// that runs it: every back end refuses it, in the same words.
void check_builds(const Kernel& kernel) {
    for (const KernelBuild& build : kernel.builds)
        if (build.code == nullptr || build.size_bytes == 0)
            throw runtime_exception("Invalid - kernel " + std::string(kernel.name) + " has a " +
                                        std::string(build.back_end) + " build without an image.",
                                    kInvalidArgument);
}

// Every back end refuses a tile beyond its limits, in the same words.
void check_tile_size(const detail::Device& device, const Kernel& kernel) {
    if (kernel.tile_size > device.limits().max_tile_size)
        throw runtime_exception("Invalid - kernel " + std::string(kernel.name) + " has tiles of " +
                                    std::to_string(kernel.tile_size) + " threads, more than the " +
                                    std::to_string(device.limits().max_tile_size) + " that accelerator \"" +
                                    device.path() + "\" allows.",
                                kInvalidArgument);
}

}  // namespace

void prepare(const accelerator_view& on, const Kernel& kernel) {
    detail::refuse_forked_use();
    const auto& device = detail::Internals::device(on);
    check_builds(kernel);
    check_tile_size(*device, kernel);
    device->prepare(kernel);
}

void launch(const accelerator_view& on, const Kernel& kernel, launch_shape shape,
            const array_view<std::uint32_t>& binding_0, const array_view<std::uint32_t>& binding_1,
            std::span<const std::byte> params) {
    detail::refuse_forked_use();
    if (shape.tile_count < 1 || shape.tile_size < 1) detail::throw_bad_extent();
    if (static_cast<std::uint32_t>(shape.tile_size) != kernel.tile_size)
        throw runtime_exception("Invalid - the tile size of the launch differs from the kernel's.", kInvalidArgument);

    const auto& device = detail::Internals::device(on);
    check_builds(kernel);
    check_tile_size(*device, kernel);
    if (static_cast<std::uint32_t>(shape.tile_count) > device->limits().max_tile_count)
        throw runtime_exception("Invalid - a launch of " + std::to_string(shape.tile_count) + " tiles, more than the " +
                                    std::to_string(device->limits().max_tile_count) + " that accelerator \"" +
                                    device->path() + "\" allows.",
                                kInvalidArgument);
    // Host memory that earlier launches write takes their writes in first, so
    // that this launch neither misses them nor has them land on top of its own.
    for (const auto* view : {&binding_0, &binding_1})
        if (const auto& host = detail::Internals::host(*view)) detail::synchronize(*host);

    detail::LaunchRequest request{kernel,
                                  static_cast<std::uint32_t>(shape.tile_count),
                                  {bind(binding_0, device), bind(binding_1, device)},
                                  params};
    device->launch(request);

    // Host memory written by the launch comes home at its synchronisation.
    if (auto* written = request.bindings[1].host) written->pending_writer = device;
}

launch_timer::launch_timer(const accelerator_view& on) : device_(detail::Internals::device(on)) {
    detail::refuse_forked_use();
    device_->time_launches(true);
    start_ms_ = device_->device_time_ms();
}

launch_timer::~launch_timer() { device_->time_launches(false); }

std::optional<double> launch_timer::elapsed_device_ms() const {
    const auto now_ms = device_->device_time_ms();
    // Without both readings there is no difference to give, so the result is empty rather than
    // zero.
    if (!start_ms_ || !now_ms) return std::nullopt;
    return *now_ms - *start_ms_;
}

}  // namespace pelkar
