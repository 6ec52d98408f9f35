// Tests that run a kernel are written once and run on every accelerator that
// the runtime lists, so that a new back end joins them with no new test code.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pelkar/accel.hpp>

namespace pelkar_test {

inline std::vector<std::string> accelerator_paths() {
    std::vector<std::string> paths;
    for (const auto& a : pelkar::accelerator::get_all()) paths.emplace_back(a.get_device_path());
    return paths;
}

// A short test name for the accelerator at a device path: "host" for the
// host emulation, else its place in the list and its kind ("a1_cpu").
inline std::string accelerator_name(const testing::TestParamInfo<std::string>& info) {
    const pelkar::accelerator a(info.param);
    if (a.get_kind() == pelkar::device_kind::host_emulation) return "host";
    static constexpr const char* kinds[] = {"host", "discrete_gpu", "integrated_gpu", "virtual_gpu", "cpu", "other"};
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "a" + std::string.
    std::string name = "a";
    name += std::to_string(info.index);
    name += '_';
    name += kinds[static_cast<int>(a.get_kind())];
    return name;
}

// Base of the fixtures that take a device path as their parameter.
class OnEveryAccelerator : public testing::TestWithParam<std::string> {
protected:
    pelkar::accelerator_view view() const { return pelkar::accelerator(GetParam()).get_default_view(); }
};

}  // namespace pelkar_test

#define PELKAR_ON_EVERY_ACCELERATOR(fixture)                                                      \
    INSTANTIATE_TEST_SUITE_P(Accelerators, fixture, testing::ValuesIn(pelkar_test::accelerator_paths()), \
                             pelkar_test::accelerator_name)
