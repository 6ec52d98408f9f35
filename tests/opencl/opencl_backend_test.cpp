// The OpenCL back end's own refusals: a kernel whose program does not build
// fails with the compiler's first lines on one line, one the program lacks is
// named, a build too small to hold its program is refused, and one that needs
// more local memory than the device has is refused before it is built; and
// its staging pool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/opencl_kernel.hpp>
#include <pelkar/reducer.hpp>
#include "accel/opencl/testing.hpp"
#include "tests/test_data.hpp"

namespace {

// Gives the OpenCL back end kernels that cannot be prepared and checks the exception that comes
// back. The accelerators are picked by the "opencl:" prefix of their device path, and each broken
// program is tried on each of them. The failure must come from prepare, so nothing is launched.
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
                EXPECT_EQ(what.find('\n'), std::string::npos) << "more than one line:\n" << what;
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

// The device's local memory, from its description ("..., 4 MiB of local
// memory"), as accel/opencl/README.md says it carries it.
std::uint64_t local_memory_bytes(const pelkar::accelerator& a) {
    std::smatch match;
    const std::string description(a.get_description());
    if (!std::regex_search(description, match, std::regex(R"(([0-9]+) (MiB|KiB|bytes) of local memory$)"))) return 0;
    const std::uint64_t shift = match[2] == "MiB" ? 20 : match[2] == "KiB" ? 10 : 0;
    return std::stoull(match[1]) << shift;
}

TEST(OpenClKernels, AKernelNeedingMoreLocalMemoryThanTheDeviceHasIsRefused) {
    const auto accelerators = opencl_accelerators();
    if (accelerators.empty()) {
        if (std::getenv("CI")) FAIL() << "CI is set, so PoCL must be listed";
        GTEST_SKIP() << "no OpenCL device on this machine";
    }
    const pelkar::OpenClProgram program{"__kernel void k(__global uint* a) { a[0] = 1; }", "", "k"};
    const pelkar::KernelBuild builds[] = {{pelkar::kOpenClBackEnd, &program, sizeof program}};
    for (const auto& a : accelerators) {
        SCOPED_TRACE(a.get_device_path());
        const std::uint64_t local = local_memory_bytes(a);
        ASSERT_GE(local, 4u) << a.get_description();
        const auto words = static_cast<std::uint32_t>(local / 4);
        // All of it builds; one word more is refused, and never built.
        const pelkar::Kernel fits{"fits", 1, words, builds};
        EXPECT_NO_THROW(pelkar::prepare(a.get_default_view(), fits));
        const pelkar::Kernel too_large{"too_large", 1, words + 1, builds};
        try {
            pelkar::prepare(a.get_default_view(), too_large);
            ADD_FAILURE() << "prepared";
        } catch (const pelkar::runtime_exception& e) {
            EXPECT_EQ(e.get_error_code(), pelkar::kInvalidArgument) << e.what();
            EXPECT_EQ(std::string(e.what()), "Invalid - kernel too_large needs " + std::to_string(4 * (words + 1ull)) +
                                                 " bytes of local memory; OpenCL device \"" +
                                                 std::string(a.get_device_path()) + "\" has " + std::to_string(local) +
                                                 ".");
        }
    }
}

}  // namespace
