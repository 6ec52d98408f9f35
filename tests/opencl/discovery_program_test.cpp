// OpenCL discovery as pelkar_devices shows it, under vendor files and
// drivers a user can get wrong: the test-only ICD (tests/opencl/fake_icd/) in
// its odd modes, vendor files that name nothing usable, and a loader setting
// with a typo. Each row is a process of its own, with Vulkan's drivers left
// out, so that the list is the host emulation and what OpenCL adds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/child_process.hpp"

namespace {

using pelkar_test::Environment;

// A folder of the test's own, gone with it.
class Folder {
public:
    Folder() {
        char pattern[] = "/tmp/pelkar-opencl-discovery-XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const std::string& path() const { return path_; }

    // `name` in the folder holding `text`; its path.
    std::string write(const std::string& name, const std::string& text) const {
        const std::string file = path_ + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

private:
    std::string path_;
};

struct Listed {
    int exit_code;
    std::vector<std::string> paths;
    std::vector<std::string> warnings;
    std::string out;
    std::string err;
};

Listed list(const Environment& changes, rlim_t address_space_limit = 0) {
    Environment environment{{"PELKAR_ACCELERATOR", std::nullopt},
                            {"VK_LOADER_DRIVERS_DISABLE", "*"},
                            {"PELKAR_FAKE_ICD_FAILS", std::nullopt},
                            {"OCL_ICD_FILENAMES", std::nullopt},
                            {"OPENCL_VENDOR_PATH", std::nullopt}};
    environment.insert(environment.end(), changes.begin(), changes.end());
    const pelkar_test::ChildRun child = pelkar_test::run_child(
        PELKAR_DEVICES_PATH, {.environment = environment, .address_space_limit = address_space_limit});
    Listed listed{child.exit_code(), {}, {}, child.out, child.err};
    const std::regex header(R"(ACC[0-9]+: (\S+)( \(default\))?)");
    std::smatch match;
    std::istringstream out(child.out);
    for (std::string line; std::getline(out, line);)
        if (std::regex_match(line, match, header) && match[1] != "host") listed.paths.push_back(match[1]);
    std::istringstream err(child.err);
    for (std::string line; std::getline(err, line);) listed.warnings.push_back(line);
    return listed;
}

// `text` as a regular expression that matches only itself.
std::string literal(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

const std::string kWarning = "pelkar_devices: warning: ";
const std::string kFake = PELKAR_FAKE_ICD_LIBRARY;
const std::string kMissing = "/nonexistent/libpelkar_missing_opencl.so";
const std::string kCannotLoad = R"( could not be loaded: "[^"\n]*")";

struct DiscoveryCase {
    const char* name;
    // Writes the case's files into the folder; the environment that names them.
    std::function<Environment(const Folder&)> set_up;
    std::vector<std::string> paths;                                   // the OpenCL devices listed
    std::function<std::vector<std::string>(const Folder&)> warnings;  // regular expressions, one a line
};

std::vector<std::string> none(const Folder&) { return {}; }

// This build's own library folders, as Debian's multiarch names them.
bool here(const std::string& name) {
    std::error_code error;
    return std::filesystem::exists("/usr/lib/" PELKAR_LIBRARY_ARCHITECTURE "/" + name, error) ||
           std::filesystem::exists("/lib/" PELKAR_LIBRARY_ARCHITECTURE "/" + name, error);
}

// A library name that another architecture's folder holds and that
// pelkar_devices does not load itself (the 64-bit libraries seen from the
// 32-bit build, the 32-bit ones beside the 64-bit build): one not here for
// this architecture where there is one. Empty where there is none.
std::string foreign_library() {
    std::ifstream maps_file("/proc/self/maps");
    const std::string maps((std::istreambuf_iterator<char>(maps_file)), std::istreambuf_iterator<char>());
    std::string loaded_here;
    std::error_code error;
    for (const auto& folder : std::filesystem::directory_iterator("/usr/lib", error)) {
        const std::string arch = folder.path().filename().string();
        if (!arch.ends_with("-linux-gnu") || arch == PELKAR_LIBRARY_ARCHITECTURE) continue;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path(), error)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("lib") || name.find(".so.") == std::string::npos || !entry.is_regular_file(error) ||
                maps.find("/" + name + "\n") != std::string::npos || name.starts_with("libOpenCL.") ||
                name.starts_with("libvulkan.") || name.starts_with("libgomp."))
                continue;
            if (!here(name)) return name;
            if (loaded_here.empty()) loaded_here = name;
        }
    }
    return loaded_here;
}

const std::string kForeign = foreign_library();

const DiscoveryCase kCases[] = {
    // An installed platform with nothing to offer now is common, and no fault.
    {"idle_platform",
     [](const Folder& f) {
         return Environment{{"OCL_ICD_VENDORS", f.write("fake.icd", kFake + "\n")},
                            {"PELKAR_FAKE_ICD_FAILS", "no-device"}};
     },
     {},
     none},
    {"device_named_by_its_uuid",
     [](const Folder& f) {
         return Environment{{"OCL_ICD_VENDORS", f.write("fake.icd", kFake + "\n")}, {"PELKAR_FAKE_ICD_FAILS", "uuid"}};
     },
     {"opencl:0102030405060708090a0b0c0d0e0f10"},
     none},
    // One GPU that two platforms offer: the UUID names neither, their places do.
    {"one_uuid_on_two_platforms",
     [](const Folder& f) {
         return Environment{{"OCL_ICD_VENDORS", f.write("fake.icd", kFake + "\n")},
                            {"PELKAR_FAKE_ICD_FAILS", "twin-uuid"}};
     },
     {"opencl:0:0", "opencl:1:0"},
     none},
    {"driver_that_offers_no_platform",
     [](const Folder& f) {
         return Environment{{"OCL_ICD_VENDORS", f.write("fake.icd", kFake + "\n")},
                            {"PELKAR_FAKE_ICD_FAILS", "no-platform"}};
     },
     {},
     [](const Folder&) {
         return std::vector<std::string>{
             literal("OpenCL: the loader lists no platform (clGetPlatformIDs: CL_PLATFORM_NOT_FOUND_KHR (-1001)), "
                     "though the driver \"" +
                     kFake + "\" loads, so no OpenCL device is listed")};
     }},
    {"empty_vendor_file",
     [](const Folder& f) {
         f.write("empty.icd", "");
         return Environment{{"OCL_ICD_VENDORS", f.path()}};
     },
     {},
     [](const Folder& f) {
         return std::vector<std::string>{literal("OpenCL vendor file \"" + f.path() + "/empty.icd\" names no library")};
     }},
    // A bare name is looked for in the vendor folder first.
    {"bare_vendor_file_name",
     [](const Folder& f) {
         f.write("broken.icd", kMissing + "\n");
         return Environment{{"OCL_ICD_VENDORS", "broken.icd"}, {"OPENCL_VENDOR_PATH", f.path()}};
     },
     {},
     [](const Folder& f) {
         return std::vector<std::string>{
             literal("OpenCL vendor file \"" + f.path() + "/broken.icd\": its library \"" + kMissing + "\"") +
             kCannotLoad};
     }},
    // libc.so, a linker script, where this build's own folder holds it (the
    // 64-bit build's libc6-dev): broken, whatever other folders hold. Where
    // only another architecture's folder does, not there for this one, and
    // not broken.
    {"library_that_is_no_library",
     [](const Folder& f) {
         return Environment{{"OCL_ICD_VENDORS", f.write("libc.icd", "libc.so\n")}};
     },
     {},
     [](const Folder& f) {
         if (!here("libc.so")) return std::vector<std::string>{};
         return std::vector<std::string>{
             literal("OpenCL vendor file \"" + f.path() + "/libc.icd\": its library \"libc.so\"") + kCannotLoad};
     }},
    // A name that another architecture's folder holds, found here (through
    // LD_LIBRARY_PATH) and failing to load: only a library that is not there
    // for this architecture is excused.
    {"foreign_name_that_fails_to_load_here",
     [](const Folder& f) {
         f.write("lib/" + kForeign, "not a library");
         return Environment{{"OCL_ICD_VENDORS", f.write("foreign.icd", kForeign + "\n")},
                            {"LD_LIBRARY_PATH", f.path() + "/lib"}};
     },
     {},
     [](const Folder& f) {
         return std::vector<std::string>{
             literal("OpenCL vendor file \"" + f.path() + "/foreign.icd\": its library \"" + kForeign + "\"") +
             kCannotLoad};
     }},
    // Not there for this architecture, and in another's folder: excused.
    // Where this architecture has it too (the 64-bit build here), it is
    // looked at as any other, and is no driver.
    {"foreign_name_not_here",
     [](const Folder& f) {
         return Environment{{"OCL_ICD_VENDORS", f.write("foreign.icd", kForeign + "\n")}};
     },
     {},
     [](const Folder& f) {
         if (!here(kForeign)) return std::vector<std::string>{};
         return std::vector<std::string>{literal("OpenCL vendor file \"" + f.path() + "/foreign.icd\": its library \"" +
                                                 kForeign +
                                                 "\" is no OpenCL driver (it has no clIcdGetPlatformIDsKHR)")};
     }},
    // Every library of the list is checked, not only the first.
    {"two_broken_libraries_in_OCL_ICD_FILENAMES",
     [](const Folder& f) {
         return Environment{{"OCL_ICD_VENDORS", f.path()}, {"OCL_ICD_FILENAMES", kMissing + ":" + kMissing + "2"}};
     },
     {},
     [](const Folder&) {
         return std::vector<std::string>{
             literal("OpenCL driver \"" + kMissing + "\" (OCL_ICD_FILENAMES)") + kCannotLoad,
             literal("OpenCL driver \"" + kMissing + "2\" (OCL_ICD_FILENAMES)") + kCannotLoad};
     }},
    // Typos in OCL_ICD_VENDORS: a folder that is not there, which the loader
    // takes for a library, and a vendor file that is not there.
    {"OCL_ICD_VENDORS_names_no_folder",
     [](const Folder& f) {
         return Environment{{"OCL_ICD_VENDORS", f.path() + "/vendor"}};
     },
     {},
     [](const Folder& f) {
         return std::vector<std::string>{literal("OpenCL: OCL_ICD_VENDORS names \"" + f.path() +
                                                 "/vendor\", no folder or vendor file (*.icd), so the loader takes it "
                                                 "for a driver library that") +
                                         kCannotLoad};
     }},
    {"OCL_ICD_VENDORS_names_no_vendor_file",
     [](const Folder& f) {
         return Environment{{"OCL_ICD_VENDORS", f.path() + "/pcol.icd"}};
     },
     {},
     [](const Folder& f) {
         return std::vector<std::string>{literal("OpenCL: OCL_ICD_VENDORS names \"" + f.path() +
                                                 "/pcol.icd\", a vendor file that does not exist, so the loader "
                                                 "finds no driver")};
     }},
    // A folder and a vendor file of any bytes: shown escaped, on one line.
    {"vendor_text_escaped",
     [](const Folder& f) {
         f.write("a\x1b[31m\tb\n\xff/x.icd", std::string("lib\x1b\t\xff\0z.so\n", 13));
         return Environment{{"OCL_ICD_VENDORS", f.path() + "/a\x1b[31m\tb\n\xff"}};
     },
     {},
     [](const Folder& f) {
         return std::vector<std::string>{
             literal("OpenCL vendor file \"" + f.path() +
                     R"(/a\x1b[31m\x09b\x0a\xff/x.icd": its library "lib\x1b\x09\xff\x00z.so")") +
             kCannotLoad};
     }},
};

TEST(OpenClDiscovery, ListsWhatTheDriversOfferAndWarnsOfWhatIsBrokenInOneLineEach) {
    ASSERT_FALSE(kForeign.empty()) << "no library of another architecture on this machine";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Folder folder;
        ASSERT_FALSE(folder.path().empty());
        const Listed listed = list(c.set_up(folder));
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_EQ(listed.paths, c.paths) << listed.out;
        const auto expected = c.warnings(folder);
        ASSERT_EQ(listed.warnings.size(), expected.size()) << listed.err;
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_TRUE(std::regex_match(listed.warnings[i], std::regex(literal(kWarning) + expected[i])))
                << listed.warnings[i] << "\nis not\n"
                << expected[i];
        // Outside text never reaches the terminal as it is.
        for (const char byte : listed.err)
            EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7f)) << "byte " << int(byte) << " in:\n"
                                                                       << listed.err;
    }
}

#if defined(PELKAR_TESTS_WITH_OPENCL_DEVICE) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The machine's own PoCL, which cannot load under a small address space (not
// under a sanitizer, whose shadow memory needs terabytes of it): its device
// is gone, and one line says why.
TEST(OpenClDiscovery, WarnsOfTheMachinesDriverThatCannotLoad) {
    const Listed listed = list({{"OCL_ICD_VENDORS", std::nullopt}}, 230'000'000);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.paths, std::vector<std::string>{}) << listed.out;
    ASSERT_EQ(listed.warnings.size(), 1u) << listed.err;
    EXPECT_TRUE(std::regex_match(listed.warnings[0],
                                 std::regex(literal(kWarning) +
                                            R"(OpenCL vendor file "/etc/OpenCL/vendors/[^"]*": its library "[^"]*")" +
                                            kCannotLoad)))
        << listed.err;
}
#endif

}  // namespace
