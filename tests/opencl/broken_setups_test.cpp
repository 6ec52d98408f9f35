// pelkar_devices and pelkar_test_64 under broken OpenCL set-ups: vendor
// files naming a missing library or one that is no driver, and the test-only
// ICD (fake_icd/) beside PoCL, whose queries fail or whose device has odd
// limits. Each costs what failed and one line; the host emulation and every
// other device work as ever.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <pelkar/accel.hpp>
#include "tests/devices_program.hpp"

namespace {

using namespace pelkar_test;  // the runs and the reference of devices_program.hpp

// ---------------------------------------------------------------------------
// Broken OpenCL set-ups: vendor files, each naming one driver library, as
// /etc/OpenCL/vendors holds them, in a folder of the test's own.

class VendorFolder {
public:
    VendorFolder() {
        char pattern[] = "/tmp/pelkar-vendors-XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
    }
    ~VendorFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    VendorFolder(const VendorFolder&) = delete;
    VendorFolder& operator=(const VendorFolder&) = delete;

    const std::string& path() const { return path_; }

    // A vendor file that names `library`; its path.
    std::string write(const std::string& name, const std::string& library) const {
        const std::string file = path_ + "/" + name;
        std::ofstream(file) << library << "\n";
        return file;
    }

    // The machine's own vendor files (PoCL's), beside the test's.
    void copy_the_machines() const {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/etc/OpenCL/vendors", error))
            if (entry.path().extension() == ".icd")
                std::filesystem::copy_file(entry.path(), std::filesystem::path(path_) / entry.path().filename(), error);
    }

private:
    std::string path_;
};

// How the loader is told of the broken library: in a folder of vendor files
// that OCL_ICD_VENDORS or OPENCL_VENDOR_PATH names, in the one vendor file
// OCL_ICD_VENDORS names, or in OCL_ICD_FILENAMES (which Debian 12's ocl-icd
// does not read; other loaders do, beside the vendor files).
enum class Naming { vendors_folder, vendor_path, vendor_file, filenames };

struct BrokenVendorCase {
    const char* name;
    const char* library;  // what the broken vendor file names
    bool beside_working;  // the machine's own vendor files are in the folder too
    Naming naming = Naming::vendors_folder;
};

constexpr const char* kMissingOpenClLibrary = "/nonexistent/libpelkar_missing_opencl.so";

const BrokenVendorCase kBrokenVendorCases[] = {
    {"missing_library", kMissingOpenClLibrary, false},
    // A library every C++ program has, and no OpenCL driver.
    {"not_a_driver", "libstdc++.so.6", false},
    {"missing_library_beside_working_drivers", kMissingOpenClLibrary, true},
    {"missing_library_in_OPENCL_VENDOR_PATH", kMissingOpenClLibrary, true, Naming::vendor_path},
    {"missing_library_as_the_one_vendor_file", kMissingOpenClLibrary, false, Naming::vendor_file},
    {"missing_library_in_OCL_ICD_FILENAMES", kMissingOpenClLibrary, true, Naming::filenames},
};

TEST(BrokenOpenClSetUps, CostNothingThatWorksAndSayWhatFailedInOneLine) {
    if (std::getenv("CI") == nullptr && reference().opencl_paths.empty())
        GTEST_SKIP() << "no OpenCL loader or driver on this machine";
    for (const auto& c : kBrokenVendorCases) {
        SCOPED_TRACE(c.name);
        const VendorFolder folder;
        ASSERT_FALSE(folder.path().empty());
        const std::string file = folder.write(std::string(c.name) + ".icd", c.library);
        if (c.beside_working) folder.copy_the_machines();
        Environment environment{{"PELKAR_ACCELERATOR", std::nullopt}, {"OCL_ICD_VENDORS", std::nullopt}};
        std::string named = "OpenCL vendor file \"" + file + "\"";
        switch (c.naming) {
        case Naming::vendors_folder: environment[1].second = folder.path(); break;
        case Naming::vendor_path: environment.emplace_back("OPENCL_VENDOR_PATH", folder.path()); break;
        case Naming::vendor_file: environment[1].second = file; break;
        case Naming::filenames:
            environment.emplace_back("OCL_ICD_FILENAMES", c.library);
            named = "OpenCL driver \"" + std::string(c.library) + "\" (OCL_ICD_FILENAMES)";
            break;
        }
        const ProgramRun listed = devices(environment);
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_EQ(paths_of(parse_listing(listed.out)),
                  c.beside_working ? reference().paths : reference().without_opencl)
            << listed.out;
        const auto warnings = lines_of(listed.err);
        ASSERT_EQ(warnings.size(), 1u) << listed.err;
        EXPECT_TRUE(warnings[0].starts_with("pelkar_devices: warning: " + named)) << listed.err;
        EXPECT_NE(warnings[0].find(c.library), std::string::npos) << listed.err;

        // The benchmark once: the same one warning, and the report as always.
        if (&c == &kBrokenVendorCases[0]) {
            const ProgramRun program = run(PELKAR_PROGRAM_PATH, environment);
            EXPECT_EQ(program.exit_code, 0) << program.err;
            EXPECT_EQ(program.err,
                      "pelkar: warning: " + warnings[0].substr(std::string("pelkar_devices: warning: ").size()) + "\n");
            EXPECT_EQ(report_shape(program.out), reference_report_shape()) << program.out;
        }
    }
}

// ---------------------------------------------------------------------------
// A driver that loads and then fails a query: the test-only ICD
// (tests/opencl/fake_icd/) beside the machine's own drivers. Its platform
// has a GPU, which ocl-icd lists first, so PoCL's place in the loader's list,
// and with it its path, is the one after the failing platform.

struct FailingIcdCase {
    const char* name;
    const char* fails;    // PELKAR_FAKE_ICD_FAILS
    std::string warning;  // a regular expression
};

std::string failing_icd_name(const testing::TestParamInfo<FailingIcdCase>& info) { return info.param.name; }
void PrintTo(const FailingIcdCase& c, std::ostream* out) { *out << "PELKAR_FAKE_ICD_FAILS=" << c.fails; }

const std::string kFakePlatform = R"(\(pelkar fake platform, OpenCL 1\.2\))";

class FailingOpenClDriver : public testing::TestWithParam<FailingIcdCase> {};

INSTANTIATE_TEST_SUITE_P(
    Queries, FailingOpenClDriver,
    testing::Values(FailingIcdCase{"platform", "platform",
                                   R"(OpenCL platform [0-9]+ is not listed: clGetPlatformInfo\(CL_PLATFORM_NAME\): )"
                                   R"(CL_OUT_OF_HOST_MEMORY \(-6\))"},
                    FailingIcdCase{
                        "platform_text_size", "platform-size",
                        R"(OpenCL platform [0-9]+ is not listed: clGetPlatformInfo\(CL_PLATFORM_NAME\) gives a )"
                        R"(text of [0-9]+ bytes, more than any name or list)"},
                    FailingIcdCase{"device_list", "device-ids",
                                   R"(OpenCL platform [0-9]+ )" + kFakePlatform +
                                       R"( lists no device: clGetDeviceIDs: CL_OUT_OF_RESOURCES \(-5\))"},
                    FailingIcdCase{"device", "device-info",
                                   R"(OpenCL device opencl:[0-9]+:0 )" + kFakePlatform +
                                       R"( is not listed: clGetDeviceInfo\(CL_DEVICE_MAX_MEM_ALLOC_SIZE\): )"
                                       R"(CL_OUT_OF_RESOURCES \(-5\))"},
                    FailingIcdCase{"device_without_compiler", "no-compiler",
                                   R"(OpenCL device opencl:[0-9]+:0 )" + kFakePlatform +
                                       R"( is not listed: it has no OpenCL C compiler, which pelkar's kernels need)"}),
    failing_icd_name);

TEST_P(FailingOpenClDriver, CostsOnlyItselfAndSaysWhatFailedInOneLine) {
    const FailingIcdCase& c = GetParam();
#ifdef PELKAR_TESTS_WITH_OPENCL_DEVICE
    ASSERT_FALSE(reference().opencl_paths.empty()) << "PoCL is installed for this build, so it must be listed";
#endif
    const VendorFolder folder;
    ASSERT_FALSE(folder.path().empty());
    folder.copy_the_machines();
    folder.write("pelkar_fake.icd", PELKAR_FAKE_ICD_LIBRARY);
    const Environment environment{
        {"PELKAR_ACCELERATOR", std::nullopt}, {"OCL_ICD_VENDORS", folder.path()}, {"PELKAR_FAKE_ICD_FAILS", c.fails}};

    const ProgramRun listed = devices(environment);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    const Listing listing = parse_listing(listed.out);
    // Every accelerator of the machine, by what it is: PoCL's path tells its
    // place in the loader's list, which the fake platform now heads.
    EXPECT_EQ(listing.descriptions, reference().descriptions) << listed.out;
    EXPECT_EQ(listing.marked_default, reference().default_path) << listed.out;
    const auto warnings = lines_of(listed.err);
    ASSERT_EQ(warnings.size(), 1u) << listed.err;
    const std::string prefix = "pelkar_devices: warning: ";
    EXPECT_TRUE(std::regex_match(warnings[0], std::regex(prefix + c.warning))) << listed.err;
    const std::string warning = warnings[0].substr(prefix.size());

    // --json: that line its one problem, and nothing on stderr.
    const ProgramRun json = run(PELKAR_DEVICES_PATH, environment, {"--json"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.err, "");
    EXPECT_NE(json.out.find("\n  \"problems\": [\n    \"" + warning + "\"\n  ]\n"), std::string::npos) << json.out;

    // The benchmark on the default (the host emulation), and on each OpenCL
    // device left, chosen by the path it now has: the same one warning, and
    // the report as always.
    std::vector<std::optional<std::string>> choices{std::nullopt};
    for (const auto& [path, kind] : listing.accelerators)
        if (path.starts_with("opencl:")) choices.emplace_back(path);
    for (const auto& choice : choices) {
        SCOPED_TRACE(choice.value_or("the default"));
        Environment on = environment;
        on[0].second = choice;
#ifdef PELKAR_POCL_CACHE_DIR
        if (choice) {
            on.emplace_back("POCL_CACHE_DIR", PELKAR_POCL_CACHE_DIR);
#if defined(__SANITIZE_ADDRESS__)
            // PoCL links each kernel with the system linker, which leaks.
            on.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
#endif
        }
#endif
        const ProgramRun program = run(PELKAR_PROGRAM_PATH, on);
        EXPECT_EQ(program.exit_code, 0) << program.err;
        EXPECT_EQ(program.err, "pelkar: warning: " + warning + "\n");
        EXPECT_EQ(report_shape(program.out), reference_report_shape()) << program.out;
    }
}

// A driver that answers every query with limits no real device has, named as
// the one vendor file: listed by the rules of accel/opencl/README.md, never
// the default, and failing only when it is used.
TEST(OddOpenClDevice, IsListedAsItsLimitsSayAndFailsOnlyWhenUsed) {
    const VendorFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string file = folder.write("pelkar_fake.icd", PELKAR_FAKE_ICD_LIBRARY);
    const Environment environment{
        {"PELKAR_ACCELERATOR", std::nullopt}, {"OCL_ICD_VENDORS", file}, {"PELKAR_FAKE_ICD_FAILS", std::nullopt}};
    const ProgramRun listed = devices(environment);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    auto expected = reference().without_opencl;
    // Its UUID is all zeros, which names no device: the path is its place.
    expected.push_back("opencl:0:0");
    const Listing listing = parse_listing(listed.out);
    EXPECT_EQ(paths_of(listing), expected) << listed.out;
    EXPECT_EQ(listing.marked_default, reference().default_path) << listed.out;
    // A tile is bounded by the local memory (1000 bytes: 250 words), not by
    // the work-group (1024) or the four-dimensional work-item sizes; a launch
    // by its 32-bit size_t, (2^32 - 1) / 250 tiles; a binding spans the
    // whole allocation, 2^30 + 6 bytes.
    const std::string block =
        ": opencl:0:0\n"
        "    kind                 = other\n"
        "    description          = pelkar fake device; pelkar fake platform, OpenCL 1.2; driver 0.1; "
        "OpenCL C 1.2 pelkar; accelerator; 32-bit addresses, 1000 bytes of local memory\n"
        "    threads per tile     = 250\n"
        "    tiles per launch     = 17179869\n"
        "    elements per binding = 268435457 (1.0 GiB)\n"
        "    binding alignment    = 4 bytes\n"
        "    largest allocation   = 1073741830 bytes (1.0 GiB)\n"
        "    memory heap 0        = 3221225472 bytes (3 GiB), device-local\n";
    EXPECT_NE(listed.out.find(block), std::string::npos) << "not in:\n" << listed.out;

    Environment on_it = environment;
    on_it[0].second = "opencl:0:0";
    const ProgramRun refused = run(PELKAR_PROGRAM_PATH, on_it);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out.find("Result:"), std::string::npos) << refused.out;
    const auto err = lines_of(refused.err);
    ASSERT_EQ(err.size(), 1u) << refused.err;
    EXPECT_TRUE(err[0].starts_with("pelkar: OpenCL device \"opencl:0:0\": clCreateContext: CL_OUT_OF_RESOURCES"))
        << refused.err;
}

}  // namespace
