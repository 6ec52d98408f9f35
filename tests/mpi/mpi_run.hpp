// Runs pelkar_mpi under mpirun, as a user does, or alone (a singleton job of
// one rank), within a time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace pelkar_test {

struct MpiRun {
    int status = -1;  // as waitpid gives it
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Where standard output goes: a pipe read into `out`, a device that is always
// full, or nowhere (closed). Only a singleton's own output can fail: under
// mpirun the ranks write to mpirun.
enum class Output { pipe, full_device, closed };

struct MpiRunArgs {
    int ranks = 1;
    bool singleton = false;  // pelkar_mpi without mpirun; `ranks` and the launcher's arguments are unused
    Output output = Output::pipe;
    std::vector<std::string> program_args{};
    std::vector<std::string> launcher_args{};  // after mpirun's own, e.g. "--bind-to", "none"
    std::vector<std::string> prefix{};         // before mpirun, e.g. "taskset", "-c", "0-4"
    std::vector<std::string> exported{};       // NAME=VALUE, set and passed to every rank with -x
    std::chrono::seconds limit{90};
};

// The whole job is in one process group, killed when the limit passes: a rank
// that hangs fails the test instead of stalling the run.
inline MpiRun run_mpi(const MpiRunArgs& args) {
    std::vector<std::string> command = args.prefix;
    if (!args.singleton) {
        command.insert(command.end(), {PELKAR_MPIEXEC, "-n", std::to_string(args.ranks), "--oversubscribe"});
        // Open MPI refuses root (as CI runs) without this.
        if (geteuid() == 0) command.push_back("--allow-run-as-root");
        for (const std::string& variable : args.exported) {
            command.push_back("-x");
            command.push_back(variable);
        }
        command.insert(command.end(), args.launcher_args.begin(), args.launcher_args.end());
    }
    command.push_back(PELKAR_MPI_PATH);
    command.insert(command.end(), args.program_args.begin(), args.program_args.end());

    int out[2], err[2];
    MpiRun run;
    if (pipe(out) != 0 || pipe(err) != 0) {
        run.err = "pipe failed";
        return run;
    }
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        for (const std::string& variable : args.exported) putenv(const_cast<char*>(variable.c_str()));
#if defined(PELKAR_OPEN_MPI_LEAKS)
        // The sanitizer build: Open MPI's own leaks at exit are not ours.
        setenv("LSAN_OPTIONS", "suppressions=" PELKAR_OPEN_MPI_LEAKS ":fast_unwind_on_malloc=0", 1);
        setenv("OMPI_MCA_mca_base_component_disable_dlclose", "1", 1);
#endif
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, STDIN_FILENO);
        if (args.output == Output::pipe) dup2(out[1], STDOUT_FILENO);
        if (args.output == Output::full_device) dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
        if (args.output == Output::closed) close(STDOUT_FILENO);
        close(out[1]);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        std::vector<char*> argv;
        for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    setpgid(child, child);
    close(out[1]);
    close(err[1]);

    const auto deadline = std::chrono::steady_clock::now() + args.limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* text[2] = {&run.out, &run.err};
    int open_fds = 2;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
