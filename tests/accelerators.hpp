// Tests that run a kernel are written once and run on every accelerator that
// the runtime lists, so that a new back end joins them with no new test code.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accel/accel.hpp"

namespace pelkar_test {

inline std::vector<std::string> accelerator_paths() {
    std::vector<std::string> paths;
    for (const auto& a : accel::accelerator::get_all()) paths.emplace_back(a.get_device_path());
    return paths;
}

// A test name from a device path: letters and digits only.
inline std::string accelerator_name(const testing::TestParamInfo<std::string>& info) {
    std::string name;
    for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Base of the fixtures that take a device path as their parameter.
class OnEveryAccelerator : public testing::TestWithParam<std::string> {
protected:
    accel::accelerator_view view() const { return accel::accelerator(GetParam()).get_default_view(); }
};

}  // namespace pelkar_test

#define PELKAR_ON_EVERY_ACCELERATOR(fixture)                                                      \
    INSTANTIATE_TEST_SUITE_P(Accelerators, fixture, testing::ValuesIn(pelkar_test::accelerator_paths()), \
                             pelkar_test::accelerator_name)
