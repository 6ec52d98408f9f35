// pelkar's accelerator runtime: accelerators, device arrays, views, kernel
// launches and the one error type. Everything outside accel/ talks to the
// back ends (host emulation, Vulkan) through this header only.
//
// Runtime objects are counted handles: copies share the object, and the last
// one to go releases it. A device array is the exception; it owns its memory
// and only moves.
#pragma once

// MSVC keeps __cplusplus at 199711L unless /Zc:__cplusplus; _MSVC_LANG is its real value.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "pelkar needs C++20: compile with -std=c++20 (MSVC: /std:c++20) or later"
#endif

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <pelkar/kernel.hpp>

namespace pelkar {

// Result codes carried by runtime_exception.
inline constexpr std::uint32_t kInvalidArgument = 0x80070057;
inline constexpr std::uint32_t kUnspecifiedFailure = 0x80004005;
inline constexpr std::uint32_t kOutOfDeviceMemory = 0x8007000E;
inline constexpr std::uint32_t kDeviceLost = 0x80E10001;  // our own

class runtime_exception : public std::exception {
public:
    runtime_exception(std::string message, std::uint32_t code);
    const char* what() const noexcept override { return message_.c_str(); }
    std::uint32_t get_error_code() const noexcept { return code_; }

private:
    std::string message_;
    std::uint32_t code_;
};

class accelerator_view;

namespace detail {
class Device;
struct DeviceStorage;
struct HostRegion;
struct Internals;  // the runtime's own way into the handles below
[[noreturn]] void throw_bad_extent();
[[noreturn]] void throw_null_host_memory();
[[noreturn]] void throw_moved_from_array();
[[noreturn]] void throw_moved_from_view();
// The elements of `element_size` bytes that a view over `size_bytes` of device
// memory holds; refuses sizes that do not fit its 4-byte words, and a size
// that is no whole number of elements.
std::int64_t element_count(std::uint64_t size_bytes, std::size_t element_size);
void check_container_size(std::size_t container_size, std::int64_t extent);
void check_section(std::int64_t position, std::int64_t extent, std::int64_t view_extent);
void synchronize(HostRegion& region);
void mark_write_only(HostRegion& region);
// A view as the runtime sees it. Device memory may exceed the address space
// of a 32-bit build, so its offsets and sizes are 64-bit.
struct ViewParts {
    Device* device;          // set with storage
    DeviceStorage* storage;  // device memory, or
    HostRegion* host;        // host memory
    std::uint64_t offset_bytes;
    std::size_t element_size;
    std::uint64_t size_bytes;
};
void copy_between(const ViewParts& src, const ViewParts& dst);
// Index of a view's element 0 within the range that a launch binds for it.
std::size_t binding_position(const ViewParts& view);
// The elements of a view, from its start, that one launch binding holds; for
// host memory, one binding of `on`, where the launch runs.
std::int64_t bindable_extent(const ViewParts& view);
std::int64_t bindable_extent(const ViewParts& view, const accelerator_view& on);
// The bytes of `extent` elements, refused when they exceed the address space.
std::size_t byte_size(std::int64_t extent, std::size_t element_size);
std::shared_ptr<HostRegion> register_host_memory(void* base, std::int64_t extent, std::size_t element_size);
}  // namespace detail

enum class device_kind { host_emulation, discrete_gpu, integrated_gpu, virtual_gpu, cpu, other };

// The word for a kind, as PELKAR_ACCELERATOR takes it and pelkar_devices
// prints it.
constexpr std::string_view kind_name(device_kind kind) {
    switch (kind) {
    case device_kind::host_emulation: return "host";
    case device_kind::discrete_gpu: return "discrete";
    case device_kind::integrated_gpu: return "integrated";
    case device_kind::virtual_gpu: return "virtual";
    case device_kind::cpu: return "cpu";
    case device_kind::other: break;
    }
    return "other";
}

// The GPU kinds, best first: the default accelerator is the first GPU in this
// order, else the host emulation, and pelkar_mpi gives ranks GPUs in it.
// CPU-type devices (lavapipe) are never chosen: on the same processor the
// host emulation is several times faster.
inline constexpr device_kind kGpuPreference[] = {device_kind::discrete_gpu, device_kind::integrated_gpu,
                                                 device_kind::virtual_gpu};

// One memory heap of an accelerator.
struct memory_heap {
    std::uint64_t size_bytes;
    bool device_local;  // the accelerator's own memory, rather than the host's
};

// What an accelerator can run and hold: the figures a kernel's user plans with.
struct accelerator_limits {
    std::uint32_t max_tile_size;         // the most threads one tile may have
    std::uint64_t max_binding_bytes;     // the most bytes one launch binding may span
    std::uint32_t binding_alignment;     // a binding's start, in bytes, is a multiple of this
    std::uint64_t max_allocation_bytes;  // the largest single piece of device memory
    std::vector<memory_heap> heaps;      // an array must fit in the largest
    std::uint32_t max_tile_count = 1;    // the most tiles one launch may have
    // Threads that run in lock-step and can combine values among themselves
    // (a Vulkan subgroup): at most this many; 1 where there is no such group.
    std::uint32_t subgroup_size = 1;
    // Whether a kernel may add values across its subgroup (Vulkan: subgroup
    // arithmetic supported in compute shaders).
    bool subgroup_arithmetic = false;
    // The cores that run tiles side by side, where the device reports them
    // (Vulkan: the AMD, Arm and NVIDIA core-count extensions); 0 when unknown.
    std::uint32_t compute_units = 0;
};

class accelerator;

// Where arrays live and kernels run.
class accelerator_view {
public:
    accelerator get_accelerator() const;
    friend bool operator==(const accelerator_view&, const accelerator_view&) = default;

private:
    friend class accelerator;
    friend class array;
    friend struct detail::Internals;
    explicit accelerator_view(std::shared_ptr<detail::Device> device);
    std::shared_ptr<detail::Device> device_;
};

class accelerator {
public:
    // The path that always names the default accelerator: the one that
    // PELKAR_ACCELERATOR names, else a discrete GPU, else an integrated one,
    // else a virtual one, else the host emulation.
    static constexpr std::string_view default_accelerator = "default";

    // The environment variable that, set and not empty, chooses the default
    // accelerator: a device path, or a kind (discrete, integrated, virtual,
    // cpu, host) for the first accelerator of that kind. A value that names
    // none makes the default accelerator a kInvalidArgument error.
    static constexpr std::string_view choice_variable = "PELKAR_ACCELERATOR";

    accelerator();
    explicit accelerator(std::string_view device_path);

    // Every accelerator this machine offers, the host emulation first.
    static std::vector<accelerator> get_all();

    // What failed while the accelerators were being found (a Vulkan driver
    // that would not start, say), one line each. The accelerators that work
    // are listed all the same; a program shows these as warnings.
    static const std::vector<std::string>& get_discovery_problems();

    // PELKAR_ACCELERATOR as it was read with the list: empty when unset.
    static std::string_view get_default_setting();

    std::string_view get_device_path() const;
    std::string_view get_description() const;
    device_kind get_kind() const;
    const accelerator_limits& get_limits() const;
    accelerator_view get_default_view() const;
    friend bool operator==(const accelerator&, const accelerator&) = default;

private:
    friend class accelerator_view;
    explicit accelerator(std::shared_ptr<detail::Device> device);
    std::shared_ptr<detail::Device> device_;
};

// The element types that arrays hold and the engine reduces.
template <typename T>
concept element_type =
    std::same_as<T, std::int32_t> || std::same_as<T, std::uint32_t> || std::same_as<T, std::int64_t> ||
    std::same_as<T, std::uint64_t> || std::same_as<T, float> || std::same_as<T, double>;

// One-dimensional array of one element type in an accelerator's memory (of
// unsigned 32-bit values unless it is made from another type's source).
// Extents and positions are 64-bit: an array may hold as many elements as
// the accelerator's memory does, past 2^31 - 1.
// An array larger than the device's largest allocation or than one launch
// binding is held in several pieces of device memory; views and copies cross
// them unseen, and a launch binds one piece's part of a view at a time (see
// array_view::bindable_extent).
class array {
public:
    // Copies `source` onto the default accelerator and returns once the copy
    // has completed; elements beyond the source are 0.
    array(std::int64_t extent, std::span<const std::uint32_t> source);
    array(std::int64_t extent, std::span<const std::uint32_t> source, const accelerator_view& on);

    // The same for a source of any element type, whose elements the array
    // then holds: a std::vector<double>, a std::span<const float>, ...
    template <std::ranges::contiguous_range Source>
    requires element_type<std::ranges::range_value_t<Source>> array(std::int64_t extent, const Source& source,
                                                                    const accelerator_view& on)
        : array(extent, std::ranges::data(source), std::ranges::size(source),
                sizeof(std::ranges::range_value_t<Source>), on) {}
    template <std::ranges::contiguous_range Source>
    requires element_type<std::ranges::range_value_t<Source>> array(std::int64_t extent, const Source& source)
        : array(extent, source, default_view()) {}

    // A moved-from array holds nothing: its extent is 0, and its accelerator
    // view and views of it are refused (kInvalidArgument) until an array is
    // moved into it.
    array(array&& other) noexcept
        : device_(std::move(other.device_)), storage_(std::move(other.storage_)),
          extent_(std::exchange(other.extent_, 0)), element_size_(other.element_size_) {}
    array& operator=(array&& other) noexcept {
        device_ = std::move(other.device_);
        storage_ = std::move(other.storage_);
        extent_ = std::exchange(other.extent_, 0);
        element_size_ = other.element_size_;
        return *this;
    }
    array(const array&) = delete;
    array& operator=(const array&) = delete;
    ~array() = default;

    std::int64_t get_extent() const { return extent_; }
    // The bytes of one element: 4 or 8.
    std::size_t element_size() const { return element_size_; }
    accelerator_view get_accelerator_view() const {
        if (!device_) detail::throw_moved_from_array();
        return accelerator_view(device_);
    }

private:
    template <typename T>
    friend class array_view;
    array(std::int64_t extent, const void* source, std::size_t source_count, std::size_t element_size,
          const accelerator_view& on);
    static accelerator_view default_view();

    std::shared_ptr<detail::Device> device_;
    std::shared_ptr<detail::DeviceStorage> storage_;
    std::int64_t extent_ = 0;
    std::size_t element_size_ = sizeof(std::uint32_t);
};

// A cheap, copyable window onto device memory (part of an array) or onto host
// memory. A host view's copies share one registration with the runtime, which
// tracks the launches that write it.
template <typename T = std::uint32_t>
class array_view {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    // All of `data`, read as elements of T.
    explicit array_view(array& data) : device_(data.device_), storage_(data.storage_), extent_(extent_of(data)) {}

    // The first `extent` elements of a host container.
    template <typename Container>
    array_view(std::int64_t extent, Container& container) : extent_(extent) {
        if (extent < 1) detail::throw_bad_extent();
        static_assert(std::is_same_v<std::remove_cv_t<std::remove_pointer_t<decltype(std::data(container))>>,
                                     std::remove_cv_t<T>>,
                      "a host view's elements are those of its container");
        static_assert(!std::is_const_v<std::remove_pointer_t<decltype(std::data(container))>> || std::is_const_v<T>,
                      "a view of a const container has const elements: array_view<const T>");
        detail::check_container_size(std::size(container), extent);
        host_ = detail::register_host_memory(writable(std::data(container)), extent, sizeof(T));
    }

    // `extent` elements of host memory from `data` on.
    array_view(std::int64_t extent, T* data) : extent_(extent) {
        if (extent < 1) detail::throw_bad_extent();
        if (data == nullptr) detail::throw_null_host_memory();
        host_ = detail::register_host_memory(writable(data), extent, sizeof(T));
    }

    // A moved-from view holds nothing: its extent is 0, and copies and
    // launches refuse it (kInvalidArgument), as they refuse a moved-from array.
    array_view(const array_view&) = default;
    array_view& operator=(const array_view&) = default;
    array_view(array_view&& other) noexcept
        : device_(std::move(other.device_)), storage_(std::move(other.storage_)), host_(std::move(other.host_)),
          position_(std::exchange(other.position_, 0)), extent_(std::exchange(other.extent_, 0)) {}
    array_view& operator=(array_view&& other) noexcept {
        device_ = std::move(other.device_);
        storage_ = std::move(other.storage_);
        host_ = std::move(other.host_);
        position_ = std::exchange(other.position_, 0);
        extent_ = std::exchange(other.extent_, 0);
        return *this;
    }
    ~array_view() = default;

    std::int64_t get_extent() const { return extent_; }
    // Index of element 0 of this view within the memory it was made from
    // (64-bit in every build: device memory may exceed the address space).
    std::uint64_t position() const { return position_; }
    bool is_host() const { return host_ != nullptr; }
    // Index of element 0 of this view within the range that a launch binds
    // for it: the position a kernel finds its first element at (0 for host
    // memory, of which a launch binds the view alone).
    std::size_t binding_position() const { return detail::binding_position(parts()); }
    // The elements of this view, from its start, that one launch binding can
    // hold: all of them, unless the view runs into the next piece of its
    // array's device memory. A longer view is launched on one such section
    // after another.
    std::int64_t bindable_extent() const { return detail::bindable_extent(parts()); }
    // The same for a launch on `on`, which for host memory is also bounded
    // by what one binding of `on` spans.
    std::int64_t bindable_extent(const accelerator_view& on) const { return detail::bindable_extent(parts(), on); }

    // Elements [position, position + extent) of this view.
    array_view section(std::int64_t position, std::int64_t extent) const {
        detail::check_section(position, extent, extent_);
        array_view s = *this;
        s.position_ += static_cast<std::uint64_t>(position);
        s.extent_ = extent;
        return s;
    }

    // The same memory read as elements of U, which must cover it whole: a
    // view of doubles as twice as many words, say.
    template <typename U>
    array_view<U> reinterpret_as() const {
        static_assert(std::is_trivially_copyable_v<U>);
        if (!storage_ && !host_) detail::throw_moved_from_view();
        array_view<U> other;
        other.device_ = device_;
        other.storage_ = storage_;
        other.host_ = host_;
        const std::uint64_t start = position_ * sizeof(T);
        const std::uint64_t bytes = static_cast<std::uint64_t>(extent_) * sizeof(T);
        if (start % sizeof(U) != 0) detail::element_count(sizeof(U) + 1, sizeof(U));  // refuses: not whole
        other.position_ = start / sizeof(U);
        other.extent_ = detail::element_count(bytes, sizeof(U));
        return other;
    }

    // The accelerator need not receive this host memory's contents before the
    // next launch; entries the launch does not write are then undefined.
    void mark_write_only() const {
        if (host_) detail::mark_write_only(*host_);
    }

    // Waits for the launches that write this view and leaves their writes in
    // its home memory. Nothing to do for a view of device memory.
    void synchronize() const {
        if (host_) detail::synchronize(*host_);
    }

    template <typename U>
    friend class array_view;
    template <typename S, typename D>
    friend void copy(const array_view<S>& src, const array_view<D>& dst);
    friend struct detail::Internals;

private:
    array_view() = default;

    static std::int64_t extent_of(const array& data) {
        if (!data.storage_) detail::throw_moved_from_array();
        return detail::element_count(static_cast<std::uint64_t>(data.extent_) * data.element_size_, sizeof(T));
    }

    // Host memory of a view of const elements is registered as any other;
    // nothing writes it but a launch's binding 1, which takes no such view.
    template <typename P>
    static void* writable(P* data) {
        return const_cast<void*>(static_cast<const void*>(data));
    }

    detail::ViewParts parts() const {
        return {device_.get(),         storage_.get(), host_.get(),
                position_ * sizeof(T), sizeof(T),      static_cast<std::uint64_t>(extent_) * sizeof(T)};
    }

    std::shared_ptr<detail::Device> device_;
    std::shared_ptr<detail::DeviceStorage> storage_;
    std::shared_ptr<detail::HostRegion> host_;
    std::uint64_t position_ = 0;
    std::int64_t extent_ = 0;
};

// Copies all of `src` into the start of `dst` and returns once it is done.
template <typename S, typename D>
void copy(const array_view<S>& src, const array_view<D>& dst) {
    detail::copy_between(src.parts(), dst.parts());
}

// A launch of tile_count tiles of tile_size threads each.
struct launch_shape {
    int tile_count;
    int tile_size;
};

// Makes `on` ready to run `kernel`, so that its first launch costs no more
// than later ones: for a program that times its launches.
void prepare(const accelerator_view& on, const Kernel& kernel);

// Runs `kernel` on `on` over `shape`. Binding 0 and binding 1 are ranges of
// the memory behind the two views that hold them, starting where the device's
// binding alignment allows; the kernel finds a view's elements in its binding
// from the view's binding_position(), which it reads from `params`. Both views
// may lie in one array, or in one host memory. A view must fit one binding
// (its bindable_extent(on) is its extent).
// May return before the kernel has run: synchronise a host view to see its
// writes. A shape of fewer than one thread is refused before anything runs.
void launch(const accelerator_view& on, const Kernel& kernel, launch_shape shape,
            const array_view<std::uint32_t>& binding_0, const array_view<std::uint32_t>& binding_1,
            std::span<const std::byte> params);

// The accelerator's own clock inside kernels, to tell kernel time from launch
// overhead: the time of the launches on `on` made while the timer lives, as
// far as they are seen to complete (a synchronised output has been). Launches
// are timed only while a timer lives, since the timestamps cost some devices
// (lavapipe) a millisecond a launch. Empty where the accelerator keeps no
// such clock (the host emulation; a Vulkan queue without timestamps).
class launch_timer {
public:
    explicit launch_timer(const accelerator_view& on);
    ~launch_timer();
    launch_timer(const launch_timer&) = delete;
    launch_timer& operator=(const launch_timer&) = delete;

    std::optional<double> elapsed_device_ms() const;

private:
    std::shared_ptr<detail::Device> device_;
    std::optional<double> start_ms_;
};

}  // namespace pelkar
