// pelkar_devices and pelkar_test_64 run as a user runs them, under the
// settings a user can get wrong: PELKAR_ACCELERATOR, and Vulkan driver
// manifests that are broken in one place. Each run is a process of its own,
// since the accelerators are found once per process. This process lists them
// too, with the variable unset, and is the reference the runs are held to.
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
#include "child_process.hpp"

namespace {

struct ProgramRun {
    int exit_code;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
    bool timed_out = false;
};

using pelkar_test::Environment;

using pelkar_test::Output;

ProgramRun run(const char* program, const Environment& environment, const std::vector<std::string>& arguments = {},
               Output output = Output::pipe) {
    const pelkar_test::ChildRun child =
        pelkar_test::run_child(program, {.arguments = arguments, .environment = environment, .output = output});
    return {child.exit_code(), child.out, child.err, child.timed_out};
}

ProgramRun devices(const Environment& environment) { return run(PELKAR_DEVICES_PATH, environment); }

// The accelerators as pelkar_devices lists them: (path, kind word), and the
// path marked as the default.
struct Listing {
    std::vector<std::pair<std::string, std::string>> accelerators;
    std::vector<std::string> descriptions;  // in the same order
    std::string marked_default;
};

Listing parse_listing(const std::string& out) {
    Listing listing;
    const std::regex header(R"(ACC[0-9]+: (\S+)( \(default\))?)");
    const std::regex kind(R"(    kind                 = (\S+))");
    const std::regex description(R"(    description          = (.*))");
    std::istringstream lines(out);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, match, header)) {
            listing.accelerators.emplace_back(match[1], "");
            listing.descriptions.emplace_back();
            if (match[2].matched) listing.marked_default = match[1];
        } else if (std::regex_match(line, match, kind) && !listing.accelerators.empty()) {
            listing.accelerators.back().second = match[1];
        } else if (std::regex_match(line, match, description) && !listing.descriptions.empty()) {
            listing.descriptions.back() = match[1];
        }
    }
    return listing;
}

std::vector<std::string> paths_of(const Listing& listing) {
    std::vector<std::string> paths;
    for (const auto& entry : listing.accelerators) paths.push_back(entry.first);
    return paths;
}

// The reference: what this process lists with PELKAR_ACCELERATOR unset.
struct Reference {
    std::vector<std::pair<std::string, std::string>> accelerators;  // path, kind word
    std::vector<std::string> paths;
    std::vector<std::string> descriptions;
    std::vector<std::string> vulkan_paths;
    std::vector<std::string> opencl_paths;
    std::vector<std::string> without_vulkan;  // what a broken Vulkan set-up leaves
    std::vector<std::string> without_opencl;  // what a broken OpenCL set-up leaves
    std::string default_path;
};

const Reference& reference() {
    static const Reference made = [] {
        unsetenv("PELKAR_ACCELERATOR");
        Reference r;
        for (const auto& a : pelkar::accelerator::get_all()) {
            const std::string path(a.get_device_path());
            r.accelerators.emplace_back(path, std::string(pelkar::kind_name(a.get_kind())));
            r.paths.push_back(path);
            r.descriptions.emplace_back(a.get_description());
            (path.starts_with("vulkan:") ? r.vulkan_paths : r.without_vulkan).push_back(path);
            (path.starts_with("opencl:") ? r.opencl_paths : r.without_opencl).push_back(path);
        }
        r.default_path = pelkar::accelerator().get_device_path();
        return r;
    }();
    return made;
}

// In CI a Vulkan build must find lavapipe: a missing device fails there.
bool vulkan_required() {
#ifdef PELKAR_WITH_VULKAN
    return std::getenv("CI") != nullptr;
#else
    return false;
#endif
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------------------
// What pelkar_devices shows

TEST(PelkarDevices, ListsEveryAcceleratorWithTheLimitsTheEngineHas) {
    const ProgramRun r = devices({{"PELKAR_ACCELERATOR", std::nullopt}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Held to this process's own list: each block in order, every figure
    // from get_limits().
    std::string expected = "Accelerators: " + std::to_string(reference().paths.size()) + "\n=================\n";
    int index = 0;
    for (const auto& a : pelkar::accelerator::get_all()) {
        const auto& limits = a.get_limits();
        expected += "ACC" + std::to_string(index++) + ": " + std::string(a.get_device_path()) +
                    (a.get_device_path() == reference().default_path ? " (default)" : "") + "\n";
        expected += "    description          = " + std::string(a.get_description()) + "\n";
        expected += "    threads per tile     = " + std::to_string(limits.max_tile_size) + "\n";
        expected += "    elements per binding = " + std::to_string(limits.max_binding_bytes / 4) + "\n";
        expected += "    binding alignment    = " + std::to_string(limits.binding_alignment) + " bytes\n";
        expected += "    largest allocation   = " + std::to_string(limits.max_allocation_bytes) + " bytes\n";
        for (std::size_t h = 0; h < limits.heaps.size(); ++h)
            expected += "    memory heap " + std::to_string(h) + "        = " +
                        std::to_string(limits.heaps[h].size_bytes) + " bytes" +
                        (limits.heaps[h].device_local ? ", device-local" : ", host") + "\n";
    }
    // The kind line and the scaled sizes in parentheses are checked apart.
    std::string shown;
    for (const auto& line : lines_of(r.out)) {
        if (line.starts_with("    kind ")) continue;
        if (line.empty() || line.starts_with("Default: ")) break;
        shown += std::regex_replace(line, std::regex(R"( \([0-9.]+ [KMGTPE]?i?B(ytes)?\)(,|$))"), "$2") + "\n";
    }
    EXPECT_EQ(shown, expected) << r.out;

    const Listing listing = parse_listing(r.out);
    EXPECT_EQ(listing.accelerators, reference().accelerators) << r.out;
    EXPECT_EQ(listing.marked_default, reference().default_path);
    EXPECT_NE(r.out.find("\nDefault: " + reference().default_path + ", the first of: "), std::string::npos) << r.out;
}

// What each program says to the arguments it knows and to others: the
// benchmark takes none, yet answers --help and --version (and ignores the
// rest, which is not run here: it would run the whole benchmark).
TEST(ProgramArguments, AnswerHelpAndVersionAndNameWhatTheyRefuse) {
    const std::string version = PELKAR_VERSION;
    const std::string benchmark =
        std::string(PELKAR_PROGRAM_PATH).substr(std::string(PELKAR_PROGRAM_PATH).rfind('/') + 1);
    const struct {
        const char* program;
        std::vector<std::string> arguments;
        int exit_code;
        std::string out;  // a regular expression
        std::string err;
    } cases[] = {
        {PELKAR_DEVICES_PATH, {"--help"}, 0, "usage: pelkar_devices [^]*PELKAR_ACCELERATOR[^]*", ""},
        {PELKAR_DEVICES_PATH, {"-h"}, 0, "usage: pelkar_devices [^]*", ""},
        {PELKAR_DEVICES_PATH, {"--version"}, 0, "pelkar_devices " + version + "\n", ""},
        {PELKAR_DEVICES_PATH,
         {"--all"},
         2,
         "",
         "pelkar_devices: unknown argument \"--all\"; see pelkar_devices --help\n"},
        {PELKAR_DEVICES_PATH, {"--version", "x"}, 0, "pelkar_devices " + version + "\n", ""},
        {PELKAR_PROGRAM_PATH,
         {"--help"},
         0,
         "usage: " + benchmark + " \\[--help\\] \\[--version\\]\n[^]*Press any key[^]*",
         ""},
        {PELKAR_PROGRAM_PATH, {"--version"}, 0, benchmark + " " + version + "\n", ""},
    };
    for (const auto& c : cases) {
        const ProgramRun r = run(c.program, {}, c.arguments);
        const std::string shown = std::string(c.program) + " " + c.arguments[0];
        EXPECT_EQ(r.exit_code, c.exit_code) << shown << "\n" << r.out << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << shown << "\n" << r.out;
        EXPECT_EQ(r.err, c.err) << shown;
    }
}

// Output that is lost fails the run with one line that says why.
TEST(PelkarDevices, SaysSoAndExitsWithOneWhenTheListCannotBeWritten) {
    const struct {
        Output output;
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {Output::full_device, {}, "pelkar_devices: could not write to standard output: No space left on device\n"},
        {Output::closed, {}, "pelkar_devices: could not write to standard output: Bad file descriptor\n"},
        {Output::full_device,
         {"--help"},
         "pelkar_devices: could not write to standard output: No space left on device\n"},
        {Output::full_device,
         {"--version"},
         "pelkar_devices: could not write to standard output: No space left on device\n"},
    };
    for (const auto& c : cases) {
        const ProgramRun r = run(PELKAR_DEVICES_PATH, {}, c.arguments, c.output);
        EXPECT_EQ(r.exit_code, 1) << c.error;
        EXPECT_EQ(r.err, c.error);
    }
}

// The report with its figures masked: the same shape on every run.
std::string report_shape(const std::string& out) {
    return std::regex_replace(out, std::regex("[0-9][0-9.e+]*|inf"), "#");
}

const std::string& reference_report_shape() {
    static const std::string shape = [] {
        const ProgramRun r = run(PELKAR_PROGRAM_PATH, {{"PELKAR_ACCELERATOR", std::nullopt}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return report_shape(r.out);
    }();
    return shape;
}

// ---------------------------------------------------------------------------
// PELKAR_ACCELERATOR

// What a value of PELKAR_ACCELERATOR must give.
struct ChoiceCase {
    std::string value;
    std::string chosen;  // the default's path; empty when the value is refused
    bool by_variable;    // the listing says the variable chose it
};

std::string first_of_kind(const std::string& word) {
    for (const auto& [path, kind] : reference().accelerators)
        if (kind == word) return path;
    return "";
}

std::vector<ChoiceCase> choice_cases() {
    const auto& ref = reference();
    std::vector<ChoiceCase> cases{{"", ref.default_path, false}};
    for (const auto& path : ref.paths) cases.push_back({path, path, true});
    for (const char* kind : {"discrete", "integrated", "virtual", "cpu", "host"}) {
        const std::string first = first_of_kind(kind);
        cases.push_back({kind, first, !first.empty()});
    }
    // Exact matches only: no case folding, trimming, prefixes or file names.
    for (const char* refused : {"gpu", "HOST", "Host", " host", "host ", "hos", "vulkan:", "vulkan", "default", "other",
                                "host,cpu", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", "$(id)"})
        cases.push_back({refused, "", false});
    if (!ref.vulkan_paths.empty()) {
        const std::string& path = ref.vulkan_paths.front();
        cases.push_back({path.substr(0, path.size() - 1), "", false});
        cases.push_back({path + "0", "", false});
    }
    return cases;
}

TEST(AcceleratorVariable, ChoosesTheDefaultByPathOrKindAndRefusesAnythingElse) {
    for (const auto& c : choice_cases()) {
        SCOPED_TRACE("PELKAR_ACCELERATOR=\"" + c.value + "\"");
        const ProgramRun r = devices({{"PELKAR_ACCELERATOR", c.value}});
        const Listing listing = parse_listing(r.out);
        // The list itself never depends on the variable.
        EXPECT_EQ(paths_of(listing), reference().paths) << r.out;
        if (!c.chosen.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(listing.marked_default, c.chosen) << r.out;
            const std::string said =
                "\nDefault: " + c.chosen +
                (c.by_variable ? ", chosen by PELKAR_ACCELERATOR=" + c.value + "\n" : ", the first of: ");
            EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_EQ(listing.marked_default, "") << r.out;
        // One line that names the variable and every path there is.
        const auto err = lines_of(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_TRUE(err[0].starts_with("pelkar_devices: Invalid - PELKAR_ACCELERATOR is \"")) << r.err;
        for (const auto& path : reference().paths) EXPECT_NE(err[0].find(path), std::string::npos) << r.err;
    }
}

TEST(AcceleratorVariable, ShowsOtherBytesEscapedOnOneLine) {
    const ProgramRun r = devices({{"PELKAR_ACCELERATOR", "ho\nst\x1b[2J\"x"}});
    EXPECT_EQ(r.exit_code, 1);
    const auto err = lines_of(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_NE(err[0].find(R"("ho\x0ast\x1b[2J\x22x")"), std::string::npos) << r.err;
}

// The same value chooses for pelkar_test_64, and refuses before the report.
TEST(AcceleratorVariable, ChoosesForTheBenchmarkProgram) {
    const ProgramRun refused =
        run(PELKAR_PROGRAM_PATH,
            {{"PELKAR_ACCELERATOR", "cpu"}, {"VK_LOADER_DRIVERS_DISABLE", "*"}, {"OCL_ICD_VENDORS", "/nonexistent"}});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(std::regex_match(
        refused.err, std::regex("pelkar: Invalid - PELKAR_ACCELERATOR is \"cpu\", but no accelerator is of that "
                                "kind; the paths are: host\\. \\(result code 0x80070057\\)\n")))
        << refused.err;

    const ProgramRun unknown = run(PELKAR_PROGRAM_PATH, {{"PELKAR_ACCELERATOR", "gpu"}});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.out, "");
    for (const auto& path : reference().paths) EXPECT_NE(unknown.err.find(path), std::string::npos) << unknown.err;

    // A kind that is listed: lavapipe's, or where a build or machine has
    // none, the host emulation's.
    std::string kind = "cpu";
    if (first_of_kind(kind).empty()) {
        ASSERT_FALSE(vulkan_required()) << "CI is set, so lavapipe must be listed";
        kind = "host";
    }
    const ProgramRun chosen = run(PELKAR_PROGRAM_PATH, {{"PELKAR_ACCELERATOR", kind}});
    EXPECT_EQ(chosen.exit_code, 0) << chosen.err;
    EXPECT_EQ(chosen.err, "");
    EXPECT_EQ(report_shape(chosen.out), reference_report_shape()) << chosen.out;
}

#ifdef PELKAR_WITH_VULKAN  // only the Vulkan back end reads driver manifests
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
        folder_ = pattern;
    }
    void TearDown() override {
        // Last made first: what a directory holds before the directory.
        for (auto file = files_.rbegin(); file != files_.rend(); ++file) std::remove(file->c_str());
        rmdir(folder_.c_str());
    }

    // The manifest's path, and what a warning about it must name.
    std::pair<std::string, std::string> write_manifest(const BrokenCase& c) {
        const std::string file = folder_ + "/" + c.name + ".json";
        files_.push_back(file);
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

    std::string folder_;
    std::vector<std::string> files_;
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

// What VK_ICD_FILENAMES or VK_DRIVER_FILES (which wins when both are set)
// names, the way the loader reads it: an entry ending in .json is a manifest,
// any other a directory of manifests. An entry that gives the loader no
// driver file is a warning that names it; one that does is none.
TEST_F(BrokenSetUps, DriverFileEntriesThatGiveTheLoaderNothingAreAWarning) {
    if (std::getenv("CI") == nullptr && reference().paths == std::vector<std::string>{"host"})
        GTEST_SKIP() << "no Vulkan loader or driver on this machine";
    std::ifstream source(PELKAR_FAKE_DRIVER_MANIFEST);
    const std::string manifest((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(manifest.empty());
    const auto path = [&](const char* name) { return folder_ + "/" + name; };
    const auto make_directory = [&](const char* name) {
        ASSERT_EQ(mkdir(path(name).c_str(), 0700), 0);
        files_.push_back(path(name));
    };
    const auto write = [&](const char* name, const std::string& text) {
        std::ofstream(path(name)) << text;
        files_.push_back(path(name));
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
        std::vector<std::string> expected_paths = reference().without_vulkan;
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
#endif

#ifdef PELKAR_WITH_OPENCL  // a build without the OpenCL back end reads no vendor file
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
        std::string named = "OpenCL vendor file " + file;
        switch (c.naming) {
        case Naming::vendors_folder: environment[1].second = folder.path(); break;
        case Naming::vendor_path: environment.emplace_back("OPENCL_VENDOR_PATH", folder.path()); break;
        case Naming::vendor_file: environment[1].second = file; break;
        case Naming::filenames:
            environment.emplace_back("OCL_ICD_FILENAMES", c.library);
            named = "OpenCL driver " + std::string(c.library) + " (OCL_ICD_FILENAMES)";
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
#endif

#ifdef PELKAR_FAKE_ICD_LIBRARY  // built where an ICD loader can load it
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
    // the work-group (1024) or the four-dimensional work-item sizes; a
    // binding spans the whole allocation, 2^30 + 6 bytes.
    const std::string block =
        ": opencl:0:0\n"
        "    kind                 = other\n"
        "    description          = pelkar fake device; pelkar fake platform, OpenCL 1.2; driver 0.1; "
        "OpenCL C 1.2 pelkar; accelerator; 32-bit addresses, 1000 bytes of local memory\n"
        "    threads per tile     = 250\n"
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
#endif

#ifdef PELKAR_PROFILE_LAYER_DIR  // the device-profile test layer injects the faults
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
#endif

#ifdef PELKAR_FAKE_DRIVER_MANIFEST  // the test-only Vulkan driver (tests/fake_driver/)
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
#endif

// The processors this process may run on, as the host emulation counts them.
int own_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// OMP_NUM_THREADS sizes the host emulation's team up to eight members per
// processor; beyond, the team is cut to that and one warning says so.
TEST(TeamSize, IsCutAtEightPerProcessorWithOneWarning) {
    const long bound = 8L * own_processors();
    const struct {
        long asked;
        long team;
    } cases[] = {{1, 1}, {bound, bound}, {bound + 1, bound}, {2147483647, bound}};
    for (const auto& c : cases) {
        SCOPED_TRACE("OMP_NUM_THREADS=" + std::to_string(c.asked));
        const ProgramRun r =
            devices({{"PELKAR_ACCELERATOR", std::nullopt}, {"OMP_NUM_THREADS", std::to_string(c.asked)}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string described = "    description          = pelkar host emulation (" + std::to_string(c.team) +
                                      (c.team == 1 ? " thread)\n" : " threads)\n");
        EXPECT_NE(r.out.find(described), std::string::npos) << r.out;
        const std::string warning = "pelkar_devices: warning: host emulation: " + std::to_string(c.asked) +
                                    " threads asked for (OMP_NUM_THREADS), more than 8 for each of the " +
                                    std::to_string(own_processors()) +
                                    " processors this process may run on; the team has " + std::to_string(bound) + "\n";
        EXPECT_EQ(r.err, c.asked > bound ? warning : "");
    }
}

// No driver at all is no fault: nothing to warn of. The loader's own way to
// leave every driver out stands for a machine without one.
TEST(NoDriver, ListsWhatIsLeftWithoutAWarning) {
    const ProgramRun no_vulkan = devices({{"PELKAR_ACCELERATOR", std::nullopt}, {"VK_LOADER_DRIVERS_DISABLE", "*"}});
    EXPECT_EQ(no_vulkan.exit_code, 0);
    EXPECT_EQ(no_vulkan.err, "");
    EXPECT_EQ(paths_of(parse_listing(no_vulkan.out)), reference().without_vulkan) << no_vulkan.out;

    // An empty folder of vendor files: ocl-icd finds no platform.
    char folder[] = "/tmp/pelkar-vendors-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const ProgramRun no_opencl = devices({{"PELKAR_ACCELERATOR", std::nullopt}, {"OCL_ICD_VENDORS", folder}});
    rmdir(folder);
    EXPECT_EQ(no_opencl.exit_code, 0);
    EXPECT_EQ(no_opencl.err, "");
    EXPECT_EQ(paths_of(parse_listing(no_opencl.out)), reference().without_opencl) << no_opencl.out;
}

}  // namespace
