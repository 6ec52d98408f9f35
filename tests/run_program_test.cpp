// The whole program, run as a user runs it, with its standard input closed.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace {

struct ProgramRun {
    int status;
    std::string out;
    std::string err;
    bool timed_out = false;
};

using pelkar_test::Output;

// Runs the program with stdin closed and its standard output where `output`
// says; `address_space_limit`, when set, caps the child's memory so that an
// allocation fails; `team`, when set, is its OMP_NUM_THREADS, and
// `accelerator` its PELKAR_ACCELERATOR; `with_opencl`, whether a capped run
// sees the machine's OpenCL drivers.
ProgramRun run_program(Output output = Output::pipe, rlim_t address_space_limit = 0, const char* team = nullptr,
                       const char* accelerator = nullptr, bool with_opencl = false) {
    pelkar_test::Environment environment;
    if (team) environment.emplace_back("OMP_NUM_THREADS", team);
    if (accelerator) environment.emplace_back("PELKAR_ACCELERATOR", accelerator);
    // PoCL aborts the process it starts in when it cannot start its threads
    // under a cap ("PTHREAD ERROR in pthread_scheduler_init"), which no caller
    // can catch: the capped runs hide it, but for those that show that it
    // costs only the OpenCL devices.
    if (address_space_limit != 0 && !with_opencl) environment.emplace_back("OCL_ICD_VENDORS", PELKAR_NO_OPENCL_VENDORS);
    const pelkar_test::ChildRun child = pelkar_test::run_child(
        PELKAR_PROGRAM_PATH,
        {.environment = environment, .output = output, .address_space_limit = address_space_limit});
    return {child.status, child.out, child.err, child.timed_out};
}

// Runs `program` with `arguments` and stdin closed, its standard output
// where `output` says, with `environment`'s changes.
ProgramRun run_with(const char* program, std::vector<std::string> arguments, pelkar_test::Environment environment = {},
                    Output output = Output::pipe) {
    const pelkar_test::ChildRun child = pelkar_test::run_child(
        program, {.arguments = std::move(arguments), .environment = std::move(environment), .output = output});
    return {child.status, child.out, child.err, child.timed_out};
}

// A timing line's two figures as the program prints them from one tick count.
std::string figures_of(long ticks) {
    std::ostringstream text;
    text << ticks / 100.0 << " ms (" << (1677721600.0 / (ticks * 0.001)) * 1e-9 << " GFlops)";
    return text.str();
}

TEST(Program, WritesTheReportAndThePromptAndExitsWithZero) {
    const ProgramRun run = run_program();
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string number = R"(([0-9.e+]+|inf))";
    const std::regex report(
        "Reducing 16777216 elements\n"
        "\n"
        "CPU \\(100 times\\)\\.\\.\\. Done\\. Value = ([0-9]+), CPU time = " +
        number + " ms \\(" + number +
        " GFlops\\)\n"
        "GPU \\(100 times\\)\\.\\.\\. Done\\. Value = ([0-9]+), GPU time = " +
        number + " ms \\(" + number +
        " GFlops\\)\n"
        "\n"
        "Result: PASSED\n"
        "Press any key to exit >");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(run.out, parts, report)) << run.out;
    EXPECT_EQ(parts[1], parts[4]) << "the two sums differ";
    // Each side's mean is a whole number of ticks over 100, and its
    // throughput comes from those same ticks.
    for (int side : {2, 5}) {
        const long ticks = std::lround(std::stod(parts[side]) * 100);
        EXPECT_EQ(std::string(parts[side]) + " ms (" + std::string(parts[side + 1]) + " GFlops)", figures_of(ticks))
            << (side == 2 ? "CPU" : "GPU") << " line, " << ticks << " ticks";
    }
}

// The report is lost: one line on standard error says so, and the exit
// status is 1, as for any command-line tool whose output could not be written.
TEST(Program, SaysSoAndExitsWithOneWhenTheReportCannotBeWritten) {
    const struct {
        Output output;
        const char* error;
    } cases[] = {
        {Output::full_device, "pelkar: could not write the report to standard output: No space left on device\n"},
        {Output::closed, "pelkar: could not write the report to standard output: Bad file descriptor\n"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = run_program(c.output);
        ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
        EXPECT_EQ(WEXITSTATUS(run.status), 1) << c.error;
        EXPECT_EQ(run.err, c.error);
    }
}

// A self-test whose sums disagree has failed: the report and the prompt as
// ever, nothing on standard error, and exit status 1, so that a script can
// tell it from PASSED. One launch of the hundred sums wrong, through the
// host emulation's test hook, in the program's own console.
TEST(Program, ExitsWithOneWhenTheVerdictIsFailed) {
    const ProgramRun run = run_with(PELKAR_HOOKED_PROGRAM_PATH, {},
                                    {{"PELKAR_ACCELERATOR", "host"}, {"PELKAR_TEST_PROGRAM_HOOK", "wrong-sum"}});
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const std::string figures = R"( time = [0-9.e+]+ ms \([0-9.e+inf]+ GFlops\))";
    EXPECT_TRUE(std::regex_match(run.out, std::regex("Reducing 16777216 elements\n\n"
                                                     "CPU \\(100 times\\)\\.\\.\\. Done\\. Value = [0-9]+, CPU" +
                                                     figures +
                                                     "\n"
                                                     "GPU \\(100 times\\)\\.\\.\\. Done\\. Value = [0-9]+, GPU" +
                                                     figures + "\n\nResult: FAILED\nPress any key to exit >")))
        << run.out;
}

// A failure of no runtime's (a thread that cannot start, say) is told as
// what it is, in one line, never as a lost report, and the run ends there.
TEST(Program, TellsAnyOtherFailureAsWhatItIs) {
    const ProgramRun run = run_with(PELKAR_HOOKED_PROGRAM_PATH, {}, {{"PELKAR_TEST_PROGRAM_HOOK", "throws"}});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.err;
    EXPECT_TRUE(std::regex_match(run.err, std::regex("(pelkar: warning: [^\\n]+\\n)*"
                                                     "pelkar: thread creation: Resource temporarily unavailable\\n")))
        << run.err;
    EXPECT_EQ(run.out, "Reducing 16777216 elements\n");
}

// --help (or -h) and --version answer, the first of them given, whatever
// else follows or comes before (the program ignores other arguments), and an
// answer that cannot be written fails with one line, like the report.
TEST(Program, AnswersTheFirstOfHelpAndVersionAndFailsWhenTheAnswerIsLost) {
    const std::string program =
        std::string(PELKAR_PROGRAM_PATH).substr(std::string(PELKAR_PROGRAM_PATH).rfind('/') + 1);
    const std::string help = "usage: " + program + " \\[--help\\] \\[--version\\]\n[^]*Exit status: [^]*";
    const std::string version = program + " [0-9][^\\n ]*\n";
    const std::string lost = "pelkar: could not write to standard output: No space left on device\n";
    const struct {
        std::vector<std::string> arguments;
        Output output;
        int exit_code;
        std::string out;  // a regular expression
        std::string err;
    } cases[] = {
        {{"-h"}, Output::pipe, 0, help, ""},
        {{"--help", "--bogus"}, Output::pipe, 0, help, ""},
        {{"--bogus", "--help"}, Output::pipe, 0, help, ""},
        {{"--version", "--help"}, Output::pipe, 0, version, ""},
        {{"--help", "--version"}, Output::pipe, 0, help, ""},
        {{"--help"}, Output::full_device, 1, "", lost},
        {{"-h"}, Output::full_device, 1, "", lost},
        {{"--version"}, Output::full_device, 1, "", lost},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& argument : c.arguments) shown += " " + argument;
        SCOPED_TRACE(program + shown + (c.output == Output::full_device ? " >/dev/full" : ""));
        const ProgramRun run = run_with(PELKAR_PROGRAM_PATH, c.arguments, {}, c.output);
        ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
        EXPECT_EQ(WEXITSTATUS(run.status), c.exit_code) << run.out << run.err;
        EXPECT_TRUE(std::regex_match(run.out, std::regex(c.out))) << run.out;
        EXPECT_EQ(run.err, c.err);
    }
}

// A PELKAR_ACCELERATOR value that names nothing is shown in its refusal up
// to 100 bytes; a longer one is cut there and says so with "...".
TEST(Program, ShowsALongAcceleratorNameCutWithAnEllipsis) {
    const struct {
        std::size_t length;
        std::string after;  // what follows the 100 bytes shown
    } cases[] = {{100, "\", which names"}, {101, "\"..., which names"}, {5000, "\"..., which names"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes");
        const ProgramRun run = run_with(PELKAR_PROGRAM_PATH, {}, {{"PELKAR_ACCELERATOR", std::string(c.length, 'x')}});
        ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
        EXPECT_EQ(WEXITSTATUS(run.status), 1);
        EXPECT_EQ(run.out, "");
        const std::string said = "pelkar: Invalid - PELKAR_ACCELERATOR is \"" + std::string(100, 'x') + c.after;
        EXPECT_EQ(run.err.rfind(said, 0), 0u) << run.err;
    }
}

// OpenMP takes OMP_NUM_THREADS unbounded; the host emulation cuts its team
// and warns, and the report is whole (libgomp ended the run mid-report, and the
// 32-bit program corrupted its heap, making a team of 2^31 - 1). The warning
// names the value as given, also one past int's range, which the 64-bit
// libgomp reads modulo 2^32 (as 1215752191); the 32-bit one refuses it
// itself.
TEST(Program, RunsWithAWarningWhenAskedForMoreThreadsThanItAllows) {
    std::vector<std::string> teams = {"2147483647"};
    if (sizeof(long) == 8) teams.push_back("99999999999");
    for (const std::string& team : teams) {
        SCOPED_TRACE("OMP_NUM_THREADS=" + team);
        const ProgramRun run = run_program(Output::pipe, 0, team.c_str());
        ASSERT_FALSE(run.timed_out) << run.out << run.err;
        ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
        EXPECT_TRUE(std::regex_match(run.err, std::regex("pelkar: warning: host emulation: " + team +
                                                         " threads asked for "
                                                         "\\(OMP_NUM_THREADS\\)[^\\n]+; the team has [0-9]+\\n")))
            << run.err;
        EXPECT_NE(run.out.find("\nResult: PASSED\nPress any key to exit >"), std::string::npos) << run.out;
    }
}

// Under an address-space limit (setrlimit RLIMIT_AS), which the sanitizers'
// shadow memory cannot live with and qemu's user mode ignores.
#if PELKAR_ADDRESS_SPACE_TESTS && !PELKAR_PROGRAM_EMULATED
TEST(Program, ReportsAFailureOnStandardErrorAndExitsWithOne) {
    // Room for the test data, none for its copy on the accelerator.
    const ProgramRun run = run_program(Output::pipe, rlim_t{100} << 20);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.out;
    // The cap also keeps lavapipe from loading, which the program warns of
    // first; then the one line of the failure, its code in hexadecimal.
    const std::string failure =
        "pelkar: Host emulation: out of memory for a buffer of 67108864 bytes. (result code 0x8007000e)\n";
    ASSERT_GE(run.err.size(), failure.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - failure.size()), failure) << run.err;
    EXPECT_TRUE(std::regex_match(run.err.substr(0, run.err.size() - failure.size()),
                                 std::regex("(pelkar: warning: [^\\n]+\\n)*")))
        << run.err;
    EXPECT_EQ(run.out.find("Press any key"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Result:"), std::string::npos) << run.out;
}

// A host team whose threads cannot be created (each takes a stack of 2 GiB
// under a cap of 1 GiB, as a machine's team of 8 MiB stacks can under
// `ulimit -v`) is the program's own one line and exit 1, not OpenMP's
// message as it ends the process.
TEST(Program, SaysSoInOneLineWhenTheHostTeamCannotStart) {
    const pelkar_test::ChildRun run =
        pelkar_test::run_child(PELKAR_PROGRAM_PATH, {.environment = {{"OMP_NUM_THREADS", "2"},
                                                                     {"OMP_STACKSIZE", "2G"},
                                                                     {"PELKAR_ACCELERATOR", "host"},
                                                                     {"VK_LOADER_DRIVERS_DISABLE", "*"},
                                                                     {"OCL_ICD_VENDORS", PELKAR_NO_OPENCL_VENDORS}},
                                                     .address_space_limit = rlim_t{1} << 30});
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    EXPECT_EQ(run.exit_code(), 1) << run.err;
    EXPECT_TRUE(std::regex_match(run.err, std::regex("pelkar: host emulation: a team of 2 threads cannot start: only 1 "
                                                     "of them could be created \\([^\n]+\\); OMP_NUM_THREADS sets "
                                                     "a smaller team \\(result code 0x80004005\\)\n")))
        << run.err;
    EXPECT_EQ(run.out.find("Result:"), std::string::npos) << run.out;
}

// Under address-space limits around what lavapipe needs to start (it threw
// std::bad_alloc through the Vulkan loader at 200 MiB, and the program hung
// before its first line): the host emulation's report, or one line that says
// what failed; warnings before either, and never a hang. From 250 MiB, where
// lavapipe (some 220 MB, LLVM's 170 of them mapped for good once loaded) and
// the host run (2 x 64 MiB of data) each fit but not both, a run on the host
// emulation must pass: it uses no Vulkan device, so it must not keep a
// driver's memory. Two threads, as on CI, so that the team's stacks take the
// same room everywhere. Where PoCL is installed (some 1.2 GB as it starts,
// and an abort where it cannot have them) the runs that must pass see it too:
// it lists in a process of its own, and costs only its devices.
#ifdef PELKAR_TESTS_WITH_OPENCL_DEVICE
constexpr bool kWithOpenCl = true;
#else
constexpr bool kWithOpenCl = false;
#endif
TEST(Program, UnderAnAddressSpaceLimitPassesOrFailsInOneLineAndNeverHangs) {
    const std::regex warnings("(pelkar: warning: [^\\n]+\\n)*");
    const std::regex warnings_then_failure("(pelkar: warning: [^\\n]+\\n)*pelkar: [^\\n]+\\n");
    const struct {
        rlim_t mebibytes;
        bool must_pass;
    } cases[] = {{200, false}, {250, true}, {300, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mebibytes) + " MiB");
        // The default elsewhere may be a GPU, which must load its driver.
        const ProgramRun run = run_program(Output::pipe, c.mebibytes << 20, "2", c.must_pass ? "host" : nullptr,
                                           c.must_pass && kWithOpenCl);
        ASSERT_FALSE(run.timed_out) << "hung; printed so far:\n" << run.out << run.err;
        ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
        if (c.must_pass) {
            EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
            EXPECT_NE(run.out.find("\nResult: PASSED\n"), std::string::npos) << run.out;
            // A driver that does not fit is one warning at most, each back end's.
            EXPECT_TRUE(std::regex_match(
                run.err, std::regex("(pelkar: warning: Vulkan[^\\n]+\\n)?(pelkar: warning: OpenCL[^\\n]+\\n)?")))
                << run.err;
        } else if (WEXITSTATUS(run.status) == 0) {
            EXPECT_NE(run.out.find("\nResult: PASSED\n"), std::string::npos) << run.out;
            EXPECT_TRUE(std::regex_match(run.err, warnings)) << run.err;
        } else {
            EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.err;
            EXPECT_TRUE(std::regex_match(run.err, warnings_then_failure)) << run.err;
            EXPECT_EQ(run.out.find("Result:"), std::string::npos) << run.out;
        }
    }
}
#endif

}  // namespace
