// The whole program, run as a user runs it, with its standard input closed.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace {

struct ProgramRun {
    int status;
    std::string out;
    std::string err;
};

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    return text;
}

// Runs the program with stdin closed; `address_space_limit`, when set, caps
// the child's memory so that an allocation fails.
ProgramRun run_program(rlim_t address_space_limit = 0) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {-1, "", "pipe failed"};
    const pid_t child = fork();
    if (child == 0) {
        close(STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        if (address_space_limit != 0) {
            const rlimit limit{address_space_limit, address_space_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        // PELKAR_PROGRAM_EMULATOR: the words of an emulator's command line
        // (qemu in a cross build), each followed by a comma; empty otherwise.
        const char* const argv[] = {PELKAR_PROGRAM_EMULATOR PELKAR_PROGRAM_PATH, nullptr};
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    ProgramRun run{};
    run.err = read_all(err[0]);  // the report is small; stderr is empty on success
    run.out = read_all(out[0]);
    waitpid(child, &run.status, 0);
    return run;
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
        "CPU \\(100 times\\)\\.\\.\\. Done\\. Value = ([0-9]+), CPU time = " + number + " ms \\(" + number + " GFlops\\)\n"
        "GPU \\(100 times\\)\\.\\.\\. Done\\. Value = ([0-9]+), GPU time = " + number + " ms \\(" + number + " GFlops\\)\n"
        "\n"
        "Result: PASSED\n"
        "Press any key to exit >");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(run.out, parts, report)) << run.out;
    EXPECT_EQ(parts[1], parts[4]) << "the two sums differ";
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(Program, ReportsAFailureOnStandardErrorAndExitsWithOne) {
#if PELKAR_PROGRAM_EMULATED
    GTEST_SKIP() << "qemu's user mode ignores a program's address-space limit (setrlimit RLIMIT_AS)";
#endif
    // Room for the test data, none for its copy on the accelerator.
    const ProgramRun run = run_program(rlim_t{100} << 20);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.out;
    // The cap also keeps lavapipe from loading, which the program warns of first.
    EXPECT_TRUE(std::regex_match(run.err, std::regex("(pelkar: warning: .+\n)*pelkar: .+\n"))) << run.err;
    EXPECT_EQ(run.out.find("Press any key"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Result:"), std::string::npos) << run.out;
}
#endif

}  // namespace
