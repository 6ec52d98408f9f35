// pelkar_devices and pelkar_test_64 run as a user runs them, under the
// settings a user can get wrong: PELKAR_ACCELERATOR and OMP_NUM_THREADS, and
// with no driver at all. Each run is a process of its own, held to the list
// this process makes itself (devices_program.hpp).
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
        expected += "    tiles per launch     = " + std::to_string(limits.max_tile_count) + "\n";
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
    const ProgramRun refused = run(PELKAR_PROGRAM_PATH, {{"PELKAR_ACCELERATOR", "cpu"},
                                                         {"VK_LOADER_DRIVERS_DISABLE", "*"},
                                                         {"OCL_ICD_VENDORS", PELKAR_NO_OPENCL_VENDORS}});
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
