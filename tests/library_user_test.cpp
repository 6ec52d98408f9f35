// The engine in a program of a user's (library_user.cpp): discovery's crash
// containment in a program that runs a second thread, the listing process
// ended with its program, use from an exit handler, and use in a forked child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using pelkar_test::ChildOptions;
using pelkar_test::run_child;

int count_lines_starting(const std::string& text, const std::string& start) {
    std::istringstream in(text);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.rfind(start, 0) == 0 ? 1 : 0;
    return count;
}

// A folder of its own for each vendor file, removed with it.
struct VendorFolder {
    std::filesystem::path path;
    explicit VendorFolder(const std::string& library) {
        path = std::filesystem::temp_directory_path() / ("pelkar-vendors-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        std::ofstream(path / "a.icd") << library << "\n";
    }
    ~VendorFolder() { std::filesystem::remove_all(path); }
};

struct CrashingListing {
    const char* name;
    pelkar_test::Environment environment;
    const char* warning;  // what the one warning says
};

// A driver whose listing crashes costs its own devices and one warning, in
// a program that runs a thread as in one that does not: the listing runs in
// a process of its own either way.
TEST(LibraryUser, AThreadedProgramOutlivesADriverWhoseListingCrashes) {
    std::vector<CrashingListing> cases;
#if defined(PELKAR_FAKE_ICD_LIBRARY)
    static const VendorFolder vendors(PELKAR_FAKE_ICD_LIBRARY);
    cases.push_back({"OpenCL vendor file",
                     {{"OCL_ICD_VENDORS", vendors.path.string()}, {"PELKAR_FAKE_ICD_FAILS", "crash"}},
                     // AddressSanitizer takes the SIGSEGV and exits 1.
                     "OpenCL: the process that lists the devices "});
#endif
#if defined(PELKAR_FAKE_DRIVER_MANIFEST)
    cases.push_back({"Vulkan driver manifest",
                     {{"VK_ADD_DRIVER_FILES", PELKAR_FAKE_DRIVER_MANIFEST},
                      {"PELKAR_FAKE_DRIVER_FAILS", "abort-enumerate"},
                      {"OCL_ICD_VENDORS", PELKAR_NO_OPENCL_VENDORS}},
                     "Vulkan: the process that lists the devices was ended by signal 6"});
#endif
    if (cases.empty()) GTEST_SKIP() << "no test driver in this build";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = run_child(PELKAR_LIBRARY_USER, {.arguments = {"threaded"}, .environment = c.environment});
        EXPECT_EQ(run.exit_code(), 0) << run.out << run.err;
        EXPECT_EQ(count_lines_starting(run.out, "warning: "), 1) << run.out;
        EXPECT_NE(run.out.find(std::string("warning: ") + c.warning), std::string::npos) << run.out;
        EXPECT_GE(count_lines_starting(run.out, "sum on host"), 1) << run.out;
        EXPECT_NE(run.out.find("\nPASSED\n"), std::string::npos) << run.out;
    }
}

#if defined(PELKAR_FAKE_DRIVER_MANIFEST)
// The pids of the processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent && state != 'Z') found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

// The listing process of a program killed while its driver hangs goes with
// it, rather than hang on with no one to read its answer.
TEST(LibraryUser, TheListingProcessEndsWithItsProgram) {
    const pid_t program = fork();
    if (program == 0) {
        setenv("VK_ADD_DRIVER_FILES", PELKAR_FAKE_DRIVER_MANIFEST, 1);
        setenv("PELKAR_FAKE_DRIVER_FAILS", "hang-enumerate", 1);
        setenv("OCL_ICD_VENDORS", PELKAR_NO_OPENCL_VENDORS, 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl(PELKAR_LIBRARY_USER, PELKAR_LIBRARY_USER, "plain", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(program, 0);
    std::vector<pid_t> listing;
    for (auto waited = 0ms; listing.empty() && waited < 30s; waited += 50ms) {
        std::this_thread::sleep_for(50ms);
        listing = children_of(program);
    }
    kill(program, SIGKILL);
    int status = 0;
    waitpid(program, &status, 0);
    ASSERT_EQ(listing.size(), 1u) << "the program started no listing process";
    bool gone = false;
    for (auto waited = 0ms; !gone && waited < 5s; waited += 50ms) {
        std::this_thread::sleep_for(50ms);
        gone = !alive(listing[0]);
    }
    if (!gone) kill(listing[0], SIGKILL);
    EXPECT_TRUE(gone) << "the listing process " << listing[0] << " outlived its program";
}
#endif

#if defined(PELKAR_FAKE_DRIVER_MANIFEST)
// What the validation layer says while the listing process lists the devices
// (best practices, of the instance's debugging extensions) comes back with
// the listing: the first use of the device fails with those words, before
// the device is opened and speaks of its own.
TEST(LibraryUser, TheLayersWordsWhileListingReachTheFirstUse) {
    const auto run = run_child(PELKAR_LIBRARY_USER,
                               {.arguments = {"plain"},
                                .environment = {{"PELKAR_VULKAN_VALIDATION", "1"},
                                                {"VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_BEST_PRACTICES_EXT"},
                                                {"OCL_ICD_VENDORS", PELKAR_NO_OPENCL_VENDORS}}});
    std::istringstream out(run.out);
    std::string first_use;
    for (std::string line; std::getline(out, line);)
        if (line.starts_with("sum on vulkan:")) {
            first_use = line;
            if (line.find("refused: Vulkan validation reported") != std::string::npos)
                for (std::string more; std::getline(out, more) && more.starts_with("  ");) first_use += "\n" + more;
            break;
        }
    if (first_use.empty()) GTEST_SKIP() << "no Vulkan device";
    if (first_use.ends_with(": agreed")) GTEST_SKIP() << "no validation layer: " << run.err;
    EXPECT_NE(first_use.find("refused: Vulkan validation reported"), std::string::npos) << first_use;
    EXPECT_NE(first_use.find("vkCreateInstance-specialuse-extension"), std::string::npos) << first_use;
    EXPECT_EQ(first_use.find("VK_OBJECT_TYPE_DEVICE"), std::string::npos) << first_use;
}
#endif

// A program's exit handler registered before its first use of the engine
// runs after the engine's statics would be destroyed: it still sums right.
TEST(LibraryUser, SumsInAnExitHandler) {
    const auto run = run_child(PELKAR_LIBRARY_USER, {.arguments = {"at-exit"}});
    EXPECT_EQ(run.exit_code(), 0) << run.out << run.err;
    const int summed = count_lines_starting(run.out, "sum on ");
    EXPECT_GE(summed, 1) << run.out;
    EXPECT_EQ(count_lines_starting(run.out, "at exit on "), summed) << run.out;
    EXPECT_NE(run.out.find("\nPASSED\n"), std::string::npos) << run.out << run.err;
}

// A child forked after the first use is refused in words that say why,
// rather than left to wait for threads that did not come along.
TEST(LibraryUser, RefusesUseInAForkedChild) {
    const auto run = run_child(PELKAR_LIBRARY_USER, {.arguments = {"forked"}, .limit = 60s});
    EXPECT_FALSE(run.timed_out) << "the forked child hung: " << run.out;
    EXPECT_EQ(run.exit_code(), 0) << run.out << run.err;
    EXPECT_GE(count_lines_starting(run.out, "in the child, "), 3) << run.out;
    EXPECT_EQ(run.out.find(": not refused"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nPASSED\n"), std::string::npos) << run.out;
}

}  // namespace
