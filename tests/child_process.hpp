// Runs a program as a user does, for the tests that start pelkar's programs:
// its own environment changes, standard output to a pipe, /dev/full or
// closed, an optional address-space cap, and a time limit after which the
// whole process group is killed, so that a hang fails a test instead of
// stalling the run.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelkar_test {

// Variables to set in the child; a value of nullopt unsets the variable.
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

enum class Output { pipe, full_device, closed };

struct ChildRun {
    int status = -1;  // as waitpid gives it
    bool timed_out = false;
    std::string out;
    std::string err;

    bool exited() const { return WIFEXITED(status); }
    // The exit code; -1 when the program did not exit normally.
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

struct ChildOptions {
    std::vector<std::string> arguments{};
    Environment environment{};
    Output output = Output::pipe;
    std::optional<std::string> input{};  // standard input's text; closed when unset
    rlim_t address_space_limit = 0;      // bytes; 0 leaves it as it is
    std::chrono::seconds limit{300};
    std::vector<std::string> prefix{};  // words before the program, e.g. "taskset", "-c", "0"
};

// `command` with the words of a cross build's emulator (qemu) in front:
// PELKAR_PROGRAM_EMULATOR holds them as C string literals, each followed by a
// comma, and is empty otherwise.
inline std::vector<std::string> emulated(std::vector<std::string> command) {
#if defined(PELKAR_PROGRAM_EMULATOR)
    const char* const emulator[] = {PELKAR_PROGRAM_EMULATOR nullptr};
    std::vector<std::string> words;
    for (const char* const* word = emulator; *word != nullptr; ++word) words.emplace_back(*word);
    command.insert(command.begin(), words.begin(), words.end());
#endif
    return command;
}

inline ChildRun run_child(const std::string& program, const ChildOptions& options = {}) {
    std::vector<std::string> command = options.prefix;
    const std::vector<std::string> own = emulated({program});
    command.insert(command.end(), own.begin(), own.end());
    command.insert(command.end(), options.arguments.begin(), options.arguments.end());

    ChildRun run;
    int out[2], err[2], in[2];
    if (pipe(out) != 0 || pipe(err) != 0 || pipe(in) != 0) {
        run.err = "pipe failed";
        return run;
    }
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        if (options.input)
            dup2(in[0], STDIN_FILENO);
        else
            close(STDIN_FILENO);
        if (options.output == Output::pipe) dup2(out[1], STDOUT_FILENO);
        if (options.output == Output::full_device) dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
        if (options.output == Output::closed) close(STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        for (const int fd : {out[0], out[1], err[0], err[1], in[0], in[1]})
            if (fd > STDERR_FILENO) close(fd);
        for (const auto& [name, value] : options.environment) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        if (options.address_space_limit != 0) {
            const rlimit limit{options.address_space_limit, options.address_space_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        std::vector<char*> argv;
        for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    setpgid(child, child);
    close(out[1]);
    close(err[1]);
    close(in[0]);
    if (options.input) {
        // Small texts only: a pipe takes 64 KiB before the child reads.
        const std::string& text = *options.input;
        if (!text.empty() && write(in[1], text.data(), text.size()) < 0) run.err = "write to the child failed";
    }
    close(in[1]);

    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* text[2] = {&run.out, &run.err};
    for (int open_fds = 2; open_fds > 0;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            kill(-child, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                text[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    waitpid(child, &run.status, 0);
    return run;
}

}  // namespace pelkar_test
