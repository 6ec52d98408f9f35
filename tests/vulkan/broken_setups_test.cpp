// pelkar_devices and pelkar_test_64 under broken Vulkan set-ups: driver
// manifests broken in one place, the test-only driver (fake_driver/) whose
// device or vkCreateInstance fails, and faults injected through the
// device-profile layer. Each costs what failed and one line; the host
// emulation and every other device work as ever.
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
// Broken Vulkan set-ups

enum class Breakage { garbage_json, missing_library, not_a_driver };

struct BrokenCase {
    const char* name;
    Breakage breakage;
    // The manifest alone (VK_ICD_FILENAMES), or beside the machine's own
    // drivers (VK_ADD_DRIVER_FILES).
    bool alone;
};

const BrokenCase kBrokenCases[] = {
    {"garbage_json", Breakage::garbage_json, true},
    {"missing_library", Breakage::missing_library, true},
    {"not_a_driver", Breakage::not_a_driver, true},
    {"missing_library_beside_working_drivers", Breakage::missing_library, false},
    {"not_a_driver_beside_working_drivers", Breakage::not_a_driver, false},
};

// Broken driver manifests in a folder of their own, removed after the test.
class BrokenSetUps : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pelkar-manifests-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        // Last made first: what a directory holds before the directory.
        for (auto file = files.rbegin(); file != files.rend(); ++file) std::remove(file->c_str());
        rmdir(folder.c_str());
    }

    // The manifest's path, and what a warning about it must name.
    std::pair<std::string, std::string> write_manifest(const BrokenCase& c) {
        const std::string file = folder + "/" + c.name + ".json";
        files.push_back(file);
        std::string named;
        switch (c.breakage) {
        case Breakage::garbage_json: std::ofstream(file) << "garbage{"; return {file, file};
        case Breakage::missing_library: named = "/nonexistent/libvulkan_pelkar_missing.so"; break;
        // A library every C++ program has, and no Vulkan driver.
        case Breakage::not_a_driver: named = "libstdc++.so.6"; break;
        }
        std::ofstream(file) << R"({"file_format_version": "1.0.0", "ICD": {"library_path": ")" << named
                            << R"(", "api_version": "1.1.0"}})";
        return {file, named};
    }

    std::string folder;
    std::vector<std::string> files;
};

// One test, so that the benchmark's reference report is made once.
TEST_F(BrokenSetUps, CostNothingThatWorksAndSayWhatFailedInOneLine) {
    // A broken manifest is only seen by a Vulkan loader (none under qemu's arm64).
    if (std::getenv("CI") == nullptr && reference().paths == std::vector<std::string>{"host"})
        GTEST_SKIP() << "no Vulkan loader or driver on this machine";
    for (const auto& c : kBrokenCases) {
        SCOPED_TRACE(c.name);
        const auto [manifest, named] = write_manifest(c);
        const Environment environment{{"PELKAR_ACCELERATOR", std::nullopt},
                                      {c.alone ? "VK_ICD_FILENAMES" : "VK_ADD_DRIVER_FILES", manifest}};
        const std::vector<std::string> expected_paths = c.alone ? reference().without_vulkan : reference().paths;

        const ProgramRun listed = devices(environment);
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_EQ(paths_of(parse_listing(listed.out)), expected_paths) << listed.out;
        const auto warnings = lines_of(listed.err);
        ASSERT_EQ(warnings.size(), 1u) << listed.err;
        const std::string prefix = "pelkar_devices: warning: ";
        ASSERT_TRUE(warnings[0].starts_with(prefix)) << listed.err;
        EXPECT_NE(warnings[0].find(named), std::string::npos) << listed.err;

        // The benchmark: the same one warning, and the report as always.
        const ProgramRun program = run(PELKAR_PROGRAM_PATH, environment);
        EXPECT_EQ(program.exit_code, 0) << program.err;
        EXPECT_EQ(program.err, "pelkar: warning: " + warnings[0].substr(prefix.size()) + "\n");
        EXPECT_EQ(report_shape(program.out), reference_report_shape()) << program.out;
    }
}

// What VK_ICD_FILENAMES or VK_DRIVER_FILES (which wins when both are set),
// or VK_ADD_DRIVER_FILES beside the machine's drivers, names, the way the
// loader reads it: an entry ending in .json is a manifest, any other a
// directory of manifests. An entry that gives the loader no driver file is a
// warning that names it; one that does is none.
TEST_F(BrokenSetUps, DriverFileEntriesThatGiveTheLoaderNothingAreAWarning) {
    if (std::getenv("CI") == nullptr && reference().paths == std::vector<std::string>{"host"})
        GTEST_SKIP() << "no Vulkan loader or driver on this machine";
    std::ifstream source(PELKAR_FAKE_DRIVER_MANIFEST);
    const std::string manifest((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(manifest.empty());
    const auto path = [&](const char* name) { return folder + "/" + name; };
    const auto make_directory = [&](const char* name) {
        ASSERT_EQ(mkdir(path(name).c_str(), 0700), 0);
        files.push_back(path(name));
    };
    const auto write = [&](const char* name, const std::string& text) {
        std::ofstream(path(name)) << text;
        files.push_back(path(name));
    };
    make_directory("drivers");
    write("drivers/fake.json", manifest);
    write("fake_without_json_name", manifest);
    write("empty.json", "");
    make_directory("empty_directory");
    make_directory("directory.json");
    write("directory.json/fake.json", manifest);

    const std::string fake_device = "vulkan:a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
    const struct {
        const char* variable;
        std::string value;
        std::string named;  // the entry the warning names; empty when none is due
        const char* why;
    } cases[] = {
        {"VK_ICD_FILENAMES", path("missing"), path("missing"), "which does not exist"},
        {"VK_DRIVER_FILES", path("missing"), path("missing"), "which does not exist"},
        {"VK_ICD_FILENAMES", path("empty.json"), path("empty.json"), "an empty file"},
        {"VK_ICD_FILENAMES", path("empty_directory"), path("empty_directory"),
         "a directory with no driver manifest (*.json) in it"},
        {"VK_ICD_FILENAMES", path("fake_without_json_name"), path("fake_without_json_name"),
         "a file whose name does not end in .json, read by the loader as a directory"},
        {"VK_DRIVER_FILES", path("directory.json"), path("directory.json"),
         "a directory whose name ends in .json, read by the loader as a manifest"},
        {"VK_ICD_FILENAMES", path("drivers") + ":" + path("missing"), path("missing"), "which does not exist"},
        {"VK_ICD_FILENAMES", path("drivers"), "", ""},
        {"VK_DRIVER_FILES", path("drivers/fake.json"), "", ""},
        {"VK_ADD_DRIVER_FILES", path("missing"), path("missing"), "which does not exist"},
        {"VK_ADD_DRIVER_FILES", "", "", ""},  // adds nothing, which is no fault
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        Environment environment{{"PELKAR_ACCELERATOR", std::nullopt}, {c.variable, c.value}};
        // Beside a VK_DRIVER_FILES, VK_ICD_FILENAMES is not read at all.
        if (c.variable == std::string_view("VK_DRIVER_FILES"))
            environment.emplace_back("VK_ICD_FILENAMES", path("missing"));
        const ProgramRun listed = devices(environment);
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        // Host first, then Vulkan's devices, then the others (OpenCL's).
        const bool added = c.variable == std::string_view("VK_ADD_DRIVER_FILES");
        std::vector<std::string> expected_paths = added ? reference().paths : reference().without_vulkan;
        if (c.value.starts_with(path("drivers"))) expected_paths.insert(expected_paths.begin() + 1, fake_device);
        EXPECT_EQ(paths_of(parse_listing(listed.out)), expected_paths) << listed.out;
        // The fake driver's failing device is a warning of its own.
        std::vector<std::string> ours;
        for (const auto& line : lines_of(listed.err))
            if (line.find("pelkar fake device that fails") == std::string::npos) ours.push_back(line);
        if (c.named.empty()) {
            EXPECT_EQ(ours, std::vector<std::string>{}) << listed.err;
            continue;
        }
        const std::string warning = "pelkar_devices: warning: Vulkan: " + std::string(c.variable) + " names \"" +
                                    c.named + "\", " + c.why + ", so the loader finds no driver there";
        EXPECT_EQ(ours, std::vector<std::string>{warning}) << listed.err;
    }

    const ProgramRun unset = devices({{"PELKAR_ACCELERATOR", std::nullopt}, {"VK_ICD_FILENAMES", ""}});
    EXPECT_EQ(unset.err,
              "pelkar_devices: warning: Vulkan: VK_ICD_FILENAMES is set but names nothing, so the loader "
              "looks for no driver at all\n");
}

// A layer that VK_INSTANCE_LAYERS names and the loader cannot find, which it
// runs without in silence: one warning each, and every device still listed.
TEST_F(BrokenSetUps, InstanceLayersThatTheLoaderCannotFindAreAWarning) {
    if (std::getenv("CI") == nullptr && reference().vulkan_paths.empty())
        GTEST_SKIP() << "no Vulkan loader or driver on this machine";
    const ProgramRun listed = devices({{"PELKAR_ACCELERATOR", std::nullopt},
                                       {"VK_INSTANCE_LAYERS", "VK_LAYER_PELKAR_missing:VK_LAYER_PELKAR_m\x1bissing"}});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(paths_of(parse_listing(listed.out)), reference().paths) << listed.out;
    EXPECT_EQ(listed.err,
              "pelkar_devices: warning: Vulkan: VK_INSTANCE_LAYERS names \"VK_LAYER_PELKAR_missing\", a layer the "
              "loader does not find, so the devices are listed without it\n"
              "pelkar_devices: warning: Vulkan: VK_INSTANCE_LAYERS names \"VK_LAYER_PELKAR_m\\x1bissing\", a layer "
              "the loader does not find, so the devices are listed without it\n");
}

// A driver that fails the calls themselves, through the test layer that
// injects faults. Its own line on stderr ("injected fault: ...") is not ours.
struct InjectedCase {
    const char* fault;
    const char* named;  // what the warning must name; null when nothing is found broken
    // A manifest beside the machine's drivers whose library is missing, which
    // the loader complains of before the fault: one cause, still one line.
    bool beside_a_missing_library = false;
};

TEST(FailingDriver, CostsNothingThatWorksAndSaysWhatFailed) {
    if (reference().vulkan_paths.empty()) {
        if (!vulkan_required()) GTEST_SKIP() << "no Vulkan device on this machine";
        FAIL() << "CI is set, so lavapipe must be listed";
    }
    const auto environment = [](const char* fault) {
        return Environment{{"PELKAR_ACCELERATOR", std::nullopt},
                           {"VK_ADD_LAYER_PATH", PELKAR_PROFILE_LAYER_DIR},
                           {"VK_INSTANCE_LAYERS", "VK_LAYER_PELKAR_device_profile"},
                           {"PELKAR_DEVICE_PROFILE_FAULTS", fault}};
    };
    char manifest[] = "/tmp/pelkar-missing-library-XXXXXX.json";
    const int manifest_fd = mkstemps(manifest, 5);
    ASSERT_GE(manifest_fd, 0);
    const std::string missing_library = "/nonexistent/libvulkan_pelkar_missing.so";
    std::ofstream(manifest) << R"({"file_format_version": "1.0.0", "ICD": {"library_path": ")" << missing_library
                            << R"(", "api_version": "1.1.0"}})";
    close(manifest_fd);
    const auto ours = [](const std::string& err) {
        std::vector<std::string> kept;
        for (const auto& line : lines_of(err))
            if (!line.starts_with("VK_LAYER_PELKAR_device_profile: ")) kept.push_back(line);
        return kept;
    };
    const InjectedCase cases[] = {{"instance", "vkCreateInstance: ErrorInitializationFailed"},
                                  {"enumerate", "vkEnumeratePhysicalDevices: ErrorInitializationFailed"},
                                  {"enumerate", "vkEnumeratePhysicalDevices: ErrorInitializationFailed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.beside_a_missing_library ? " beside a missing library" : ""));
        Environment broken = environment(c.fault);
        if (c.beside_a_missing_library) broken.emplace_back("VK_ADD_DRIVER_FILES", manifest);
        const ProgramRun listed = devices(broken);
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_EQ(paths_of(parse_listing(listed.out)), reference().without_vulkan) << listed.out;
        const auto warnings = ours(listed.err);
        ASSERT_EQ(warnings.size(), 1u) << listed.err;
        EXPECT_TRUE(warnings[0].starts_with("pelkar_devices: warning: Vulkan: ")) << listed.err;
        EXPECT_NE(warnings[0].find(c.named), std::string::npos) << listed.err;
        if (c.beside_a_missing_library) {
            EXPECT_NE(warnings[0].find(missing_library), std::string::npos) << listed.err;
        }
    }
    std::remove(manifest);

    // A device that cannot be opened is found all the same (knowing would
    // cost a logical device per device at every start), and fails its first
    // use only, naming itself; the host emulation runs as ever.
    const ProgramRun listed = devices(environment("device"));
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(paths_of(parse_listing(listed.out)), reference().paths) << listed.out;
    EXPECT_EQ(ours(listed.err), std::vector<std::string>{}) << listed.err;

    Environment on_vulkan = environment("device");
    on_vulkan[0].second = reference().vulkan_paths.front();
    const ProgramRun refused = run(PELKAR_PROGRAM_PATH, on_vulkan);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out.find("Result:"), std::string::npos) << refused.out;
    const auto err = ours(refused.err);
    ASSERT_EQ(err.size(), 1u) << refused.err;
    EXPECT_TRUE(err[0].starts_with("pelkar: Vulkan device \"" + reference().vulkan_paths.front() +
                                   "\" could not be opened: vkCreateDevice: ErrorInitializationFailed"))
        << refused.err;

    const ProgramRun on_host = run(PELKAR_PROGRAM_PATH, environment("device"));
    EXPECT_EQ(on_host.exit_code, 0) << on_host.err;
    EXPECT_EQ(ours(on_host.err), std::vector<std::string>{}) << on_host.err;
    EXPECT_EQ(report_shape(on_host.out), reference_report_shape()) << on_host.out;
}

// A driver with one device whose queries fail, and one that answers: only
// the failing one is lost, and it is named.
TEST(FailingDevice, CostsOnlyItselfAndIsNamed) {
    // The test driver is loaded by a Vulkan loader (none under qemu's arm64).
    if (reference().vulkan_paths.empty() && !vulkan_required())
        GTEST_SKIP() << "no Vulkan loader or driver on this machine";
    const Environment environment{{"PELKAR_ACCELERATOR", std::nullopt},
                                  {"VK_ADD_DRIVER_FILES", PELKAR_FAKE_DRIVER_MANIFEST}};
    const ProgramRun listed = devices(environment);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    auto expected = reference().paths;
    expected.push_back("vulkan:a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1");  // the UUID of the device that answers
    auto shown = paths_of(parse_listing(listed.out));
    std::sort(expected.begin(), expected.end());
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, expected) << listed.out;
    EXPECT_EQ(parse_listing(listed.out).marked_default, reference().default_path);
    const auto warnings = lines_of(listed.err);
    ASSERT_EQ(warnings.size(), 1u) << listed.err;
    EXPECT_TRUE(
        warnings[0].starts_with("pelkar_devices: warning: Vulkan device \"pelkar fake device that fails\" "
                                "is not listed: "))
        << listed.err;
    EXPECT_NE(warnings[0].find("enumerateDeviceExtensionProperties: ErrorOutOfHostMemory"), std::string::npos)
        << listed.err;

    const ProgramRun program = run(PELKAR_PROGRAM_PATH, environment);
    EXPECT_EQ(program.exit_code, 0) << program.err;
    EXPECT_EQ(program.err,
              "pelkar: warning: " + warnings[0].substr(std::string("pelkar_devices: warning: ").size()) + "\n");
    EXPECT_EQ(report_shape(program.out), reference_report_shape()) << program.out;

    // A driver that cannot start among drivers that can: the loader goes on
    // without it and says so, as a warning only.
    Environment refusing = environment;
    refusing.emplace_back("PELKAR_FAKE_DRIVER_FAILS", "instance");
    const ProgramRun without = devices(refusing);
    EXPECT_EQ(without.exit_code, 0) << without.err;
    EXPECT_EQ(paths_of(parse_listing(without.out)), reference().paths) << without.out;
    const auto said = lines_of(without.err);
    ASSERT_EQ(said.size(), 1u) << without.err;
    EXPECT_TRUE(said[0].starts_with("pelkar_devices: warning: Vulkan loader: ")) << without.err;
    EXPECT_NE(said[0].find("CreateInstance"), std::string::npos) << without.err;
}

// The description pelkar_devices shows for the accelerator it marks the default.
std::string default_description(const std::string& out) {
    const std::regex description(R"(    description          = (.*))");
    std::istringstream lines(out);
    std::smatch match;
    bool in_default = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("ACC")) in_default = line.ends_with(" (default)");
        if (in_default && std::regex_match(line, match, description)) return match[1];
    }
    return "";
}

// Two devices with one UUID (a driver that repeats it): each gets a path of
// its own, and choosing either by its path reaches that one.
TEST(TwinDevices, EachHasAPathOfItsOwnThatChoosesIt) {
    if (reference().vulkan_paths.empty() && !vulkan_required())
        GTEST_SKIP() << "no Vulkan loader or driver on this machine";
    const Environment environment{{"PELKAR_ACCELERATOR", std::nullopt},
                                  {"VK_ADD_DRIVER_FILES", PELKAR_FAKE_DRIVER_MANIFEST},
                                  {"PELKAR_FAKE_DRIVER_TWINS", "1"}};
    const ProgramRun listed = devices(environment);
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    std::map<std::string, std::string> twins;  // path: description
    std::istringstream lines(listed.out);
    std::string path;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, std::regex(R"(ACC[0-9]+: (\S+)( \(default\))?)"))) path = match[1];
        if (line.find("description          = pelkar fake twin") == std::string::npos) continue;
        EXPECT_TRUE(twins.emplace(path, line.substr(line.find("pelkar fake twin"))).second)
            << "two twins share the path " << path << ":\n"
            << listed.out;
    }
    ASSERT_EQ(twins.size(), 2u) << listed.out;
    // The figures as the driver gives them, each in its largest whole unit.
    for (const char* figures : {"    threads per tile     = 64\n"
                                "    tiles per launch     = 0\n"
                                "    elements per binding = 33554432 (128 MiB)\n"
                                "    binding alignment    = 256 bytes\n"
                                "    largest allocation   = 1073741824 bytes (1 GiB)\n"
                                "    memory heap 0        = 1073741824 bytes (1 GiB), device-local\n",
                                "    memory heap 0        = 1610612736 bytes (1.5 GiB), device-local\n"})
        EXPECT_NE(listed.out.find(figures), std::string::npos) << figures << "\nnot in:\n" << listed.out;
    for (const auto& [twin_path, description] : twins) {
        SCOPED_TRACE(twin_path);
        EXPECT_NE(twin_path, "vulkan:b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0") << "a repeated UUID names no one device";
        Environment choosing = environment;
        choosing[0].second = twin_path;
        const ProgramRun chosen = devices(choosing);
        EXPECT_EQ(chosen.exit_code, 0) << chosen.err;
        EXPECT_EQ(parse_listing(chosen.out).marked_default, twin_path) << chosen.out;
        EXPECT_EQ(default_description(chosen.out), description) << chosen.out;
    }
}

// A driver that throws (std::bad_alloc, as lavapipe does when memory runs
// out while it loads) through the loader's C frames, or ends the process
// that lists the devices: a warning, the host emulation's report, and an
// exit that does not hang on the loader's lock.
TEST(ThrowingDriver, IsAWarningAndTheHostEmulationRuns) {
    if (reference().vulkan_paths.empty() && !vulkan_required())
        GTEST_SKIP() << "no Vulkan loader or driver on this machine";
    const struct {
        const char* how;
        const char* said;
    } cases[] = {
        {"throw-load",
         "Vulkan: the drivers failed to start: out of memory (std::bad_alloc), so no Vulkan device is listed"},
        {"throw-instance",
         "Vulkan: the drivers failed to start: out of memory (std::bad_alloc), so no Vulkan device is listed"},
        {"throw-enumerate",
         "Vulkan: listing the devices failed: out of memory (std::bad_alloc), so no Vulkan device is listed"},
        {"abort-enumerate",
         "Vulkan: the process that lists the devices was ended by signal 6 (Aborted), so no Vulkan device is "
         "listed"},
    };
    Environment environment{{"PELKAR_ACCELERATOR", std::nullopt}, {"VK_ICD_FILENAMES", PELKAR_FAKE_DRIVER_MANIFEST}};
#if defined(__SANITIZE_ADDRESS__)
    // What the loader had allocated when the driver threw is abandoned with
    // it, on purpose: LeakSanitizer is told to pass over the loader's own.
    char suppressions[] = "/tmp/pelkar-loader-leaks-XXXXXX";
    const int file = mkstemp(suppressions);
    ASSERT_GE(file, 0);
    close(file);
    std::ofstream(suppressions) << "leak:libvulkan.so.1\n";
    environment.emplace_back("LSAN_OPTIONS", std::string("print_suppressions=0:suppressions=") + suppressions);
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Environment failing = environment;
        failing.emplace_back("PELKAR_FAKE_DRIVER_FAILS", c.how);
        const ProgramRun listed = devices(failing);
        ASSERT_FALSE(listed.timed_out) << "pelkar_devices hung";
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_EQ(paths_of(parse_listing(listed.out)), reference().without_vulkan) << listed.out;
        EXPECT_EQ(listed.err, "pelkar_devices: warning: " + std::string(c.said) + "\n");

        // The benchmark shares the discovery; one run of it (seconds) shows
        // the report goes on.
        if (c.how != std::string_view("throw-load")) continue;
        const ProgramRun program = run(PELKAR_PROGRAM_PATH, failing);
        ASSERT_FALSE(program.timed_out) << "pelkar_test hung";
        EXPECT_EQ(program.exit_code, 0) << program.err;
        EXPECT_EQ(program.err, "pelkar: warning: " + std::string(c.said) + "\n");
        EXPECT_TRUE(program.out.ends_with("\nResult: PASSED\nPress any key to exit >")) << program.out;
    }
#if defined(__SANITIZE_ADDRESS__)
    std::remove(suppressions);
#endif
}

}  // namespace
