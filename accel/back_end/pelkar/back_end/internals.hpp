// The runtime's own way into its public handles. Private to accel/.
#pragma once

#include <memory>

#include <pelkar/accel.hpp>
#include <pelkar/back_end/device.hpp>

namespace pelkar::detail {

// The rank of a kind of accelerator in the choice of the default one: the
// lowest rank listed wins. Here for the tests.
int default_rank(device_kind kind);

// Throws when this process is not the one that listed the accelerators: a
// child forked from it, which cannot use them.
void refuse_forked_use();

struct Internals {
    static const std::shared_ptr<Device>& device(const accelerator_view& view) { return view.device_; }
    template <typename T>
    static const std::shared_ptr<Device>& device(const array_view<T>& view) {
        return view.device_;
    }
    template <typename T>
    static const std::shared_ptr<DeviceStorage>& storage(const array_view<T>& view) {
        return view.storage_;
    }
    template <typename T>
    static const std::shared_ptr<HostRegion>& host(const array_view<T>& view) {
        return view.host_;
    }
};

}  // namespace pelkar::detail
