// The OpenCL back end's own refusals: a kernel whose program does not build
// fails with the compiler's first lines, one the program lacks is named, and
// a build too small to hold its program is refused; and its staging pool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/opencl_kernel.hpp>
#include <pelkar/reducer.hpp>
#include "accel/opencl/testing.hpp"
#include "tests/test_data.hpp"

namespace {

std::vector<pelkar::accelerator> opencl_accelerators() {
    std::vector<pelkar::accelerator> found;
    for (const auto& a : pelkar::accelerator::get_all())
        if (a.get_device_path().starts_with("opencl:")) found.push_back(a);
    return found;
}

struct BuildCase {
    const char* name;
    pelkar::OpenClProgram program;
    std::vector<std::string> said;  // what the error must hold
};

TEST(OpenClKernels, ABuildThatFailsIsAnErrorCarryingItsLog) {
    const auto accelerators = opencl_accelerators();
    if (accelerators.empty()) {
        if (std::getenv("CI")) FAIL() << "CI is set, so PoCL must be listed";
        GTEST_SKIP() << "no OpenCL device on this machine";
    }
    const BuildCase cases[] = {
        {"syntax",
         {"__kernel void k(__global uint* a) { a[0] = undeclared_pelkar_name; }", "", "k"},
         {"did not build", "CL_BUILD_PROGRAM_FAILURE", "undeclared_pelkar_name"}},
        {"options",
         {"__kernel void k(__global uint* a) { a[0] = 1; }", "-pelkar-no-such-option", "k"},
         {"clBuildProgram"}},
        {"entry", {"__kernel void k(__global uint* a) { a[0] = 1; }", "", "absent"}, {"CL_INVALID_KERNEL_NAME"}},
    };
    for (const auto& a : accelerators) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(a.get_device_path()) + ", " + c.name);
            const pelkar::KernelBuild builds[] = {{pelkar::kOpenClBackEnd, &c.program, sizeof c.program}};
            const pelkar::Kernel kernel{c.name, 1, 0, builds};
            try {
                pelkar::prepare(a.get_default_view(), kernel);
                ADD_FAILURE() << "prepared";
            } catch (const pelkar::runtime_exception& e) {
                EXPECT_EQ(e.get_error_code(), pelkar::kUnspecifiedFailure);
                const std::string what = e.what();
                EXPECT_TRUE(what.starts_with("OpenCL device \"" + std::string(a.get_device_path()) + "\"")) << what;
                for (const auto& fragment : c.said) EXPECT_NE(what.find(fragment), std::string::npos) << what;
            }
        }
    }
}

// Host views of 100 growing sizes, each summed: the staging pool replaces a
// free buffer that is too small rather than add one per size, so that it
// holds about the largest request, not the sum of them all.
TEST(OpenClStaging, PoolHoldsAboutTheLargestOfGrowingRequests) {
    const auto accelerators = opencl_accelerators();
    if (accelerators.empty()) {
        if (std::getenv("CI")) FAIL() << "CI is set, so PoCL must be listed";
        GTEST_SKIP() << "no OpenCL device on this machine";
    }
    for (const auto& a : accelerators) {
        SCOPED_TRACE(std::string(a.get_device_path()));
        pelkar::Reducer reducer(a.get_default_view());
        const std::uint64_t before = pelkar::opencl::testing::staging_bytes(a);  // what earlier tests left
        std::uint64_t largest = 0;
        for (int k = 0; k < 100; ++k) {
            const auto values = pelkar_test::random_values(4096 + 1024 * static_cast<std::size_t>(k), 45 + k);
            std::vector<std::uint32_t> memory = values;
            EXPECT_EQ(reducer.reduce(pelkar::array_view<std::uint32_t>(static_cast<int>(memory.size()), memory)),
                      pelkar_test::plain_sum(values))
                << "size " << k;
            largest = std::uint64_t{4} * values.size();
        }
        const std::uint64_t held = pelkar::opencl::testing::staging_bytes(a);
        std::printf("staging pool after 100 growing sizes up to %llu bytes: %llu bytes\n",
                    static_cast<unsigned long long>(largest), static_cast<unsigned long long>(held));
        EXPECT_GE(held, largest);
        EXPECT_LE(held, before + 2 * largest + (64u << 10));
    }
}

// A build is read as the program's description it points at: one smaller
// than that description is refused before any of it is read.
TEST(OpenClKernels, ABuildSmallerThanItsDescriptionIsRefused) {
    const auto accelerators = opencl_accelerators();
    if (accelerators.empty()) {
        if (std::getenv("CI")) FAIL() << "CI is set, so PoCL must be listed";
        GTEST_SKIP() << "no OpenCL device on this machine";
    }
    const pelkar::OpenClProgram program{"__kernel void k(__global uint* a) { a[0] = 1; }", "", "k"};
    for (const auto& a : accelerators)
        for (const std::size_t size : {std::size_t{1}, sizeof program / 2, sizeof program - 1}) {
            SCOPED_TRACE(std::string(a.get_device_path()) + ", " + std::to_string(size) + " bytes");
            const pelkar::KernelBuild builds[] = {{pelkar::kOpenClBackEnd, &program, size}};
            const pelkar::Kernel kernel{"short_build", 1, 0, builds};
            try {
                pelkar::prepare(a.get_default_view(), kernel);
                ADD_FAILURE() << "prepared";
            } catch (const pelkar::runtime_exception& e) {
                EXPECT_EQ(e.get_error_code(), pelkar::kInvalidArgument) << e.what();
                EXPECT_NE(std::string(e.what()).find("less than the " + std::to_string(sizeof program)),
                          std::string::npos)
                    << e.what();
            }
        }
}

}  // namespace
