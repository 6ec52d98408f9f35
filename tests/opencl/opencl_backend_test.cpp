// The OpenCL back end's own refusals: a kernel whose program does not build
// fails with the compiler's first lines, and one the program lacks is named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/opencl_kernel.hpp>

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
        // A skip would pass unnoticed in CI, so a missing device is a failure there.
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
            // The build points into the case, which must therefore outlive the call to prepare. It
            // is the kernel's only build, so no other back end can stand in.
            const pelkar::KernelBuild builds[] = {{pelkar::kOpenClBackEnd, &c.program, sizeof c.program}};
            const pelkar::Kernel kernel{c.name, 1, 0, builds};
            try {
                pelkar::prepare(a.get_default_view(), kernel);
                // Reached only when prepare does not throw.
                ADD_FAILURE() << "prepared";
            } catch (const pelkar::runtime_exception& e) {
                EXPECT_EQ(e.get_error_code(), pelkar::kUnspecifiedFailure);
                const std::string what = e.what();
                EXPECT_TRUE(what.starts_with("OpenCL device \"" + std::string(a.get_device_path()) + "\"")) << what;
                // Each fragment may stand anywhere in the message, since the compiler's wording
                // around it varies.
                for (const auto& fragment : c.said) EXPECT_NE(what.find(fragment), std::string::npos) << what;
            }
        }
    }
}

}  // namespace
