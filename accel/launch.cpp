#include "accel/device.hpp"
#include "accel/internals.hpp"

namespace pelkar {
namespace {

detail::Binding bind(const array_view<std::uint32_t>& view, const std::shared_ptr<detail::Device>& on) {
    using detail::Internals;
    if (const auto& host = Internals::host(view)) return {nullptr, host.get(), 0, host->size_bytes};
    if (!Internals::buffer(view))
        throw runtime_exception("Invalid - a launch binding has no buffer.", kInvalidArgument);
    if (Internals::device(view) != on)
        throw runtime_exception("Invalid - a launch binding lives on another accelerator.", kInvalidArgument);
    // The range starts at the aligned offset just before the view, so that it
    // holds the view and as little else as the alignment allows.
    const std::size_t start = view.position() * sizeof(std::uint32_t);
    const std::size_t offset = start - start % on->limits().binding_alignment;
    return {Internals::buffer(view).get(), nullptr, offset,
            start + static_cast<std::size_t>(view.get_extent()) * sizeof(std::uint32_t) - offset};
}

}  // namespace

void prepare(const accelerator_view& on, const Kernel& kernel) {
    detail::Internals::device(on)->prepare(kernel);
}

void launch(const accelerator_view& on, const Kernel& kernel, launch_shape shape,
            const array_view<std::uint32_t>& binding_0, const array_view<std::uint32_t>& binding_1,
            std::span<const std::byte> params) {
    if (shape.tile_count < 1 || shape.tile_size < 1) detail::throw_bad_extent();
    if (static_cast<std::uint32_t>(shape.tile_size) != kernel.tile_size)
        throw runtime_exception("Invalid - the tile size of the launch differs from the kernel's.",
                                kInvalidArgument);

    const auto& device = detail::Internals::device(on);
    // Host memory that earlier launches write takes their writes in first, so
    // that this launch neither misses them nor has them land on top of its own.
    for (const auto* view : {&binding_0, &binding_1})
        if (const auto& host = detail::Internals::host(*view)) detail::synchronize(*host);

    detail::LaunchRequest request{kernel, static_cast<std::uint32_t>(shape.tile_count),
                                  {bind(binding_0, device), bind(binding_1, device)}, params};
    device->launch(request);

    // Host memory written by the launch comes home at its synchronisation.
    if (auto* written = request.bindings[1].host) written->pending_writer = device;
}

}  // namespace pelkar
