// Runs pelkar_mpi under mpirun, as a user does, within a time limit.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/child_process.hpp"

namespace pelkar_test {

struct MpiRun {
    int status = -1;  // as waitpid gives it
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct MpiRunArgs {
    int ranks = 1;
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
    command.insert(command.end(), {PELKAR_MPIEXEC, "-n", std::to_string(args.ranks), "--oversubscribe"});
    // Open MPI refuses root (as CI runs) without this.
    if (geteuid() == 0) command.push_back("--allow-run-as-root");
    for (const std::string& variable : args.exported) {
        command.push_back("-x");
        command.push_back(variable);
    }
    command.insert(command.end(), args.launcher_args.begin(), args.launcher_args.end());
    command.push_back(PELKAR_MPI_PATH);
    command.insert(command.end(), args.program_args.begin(), args.program_args.end());

    ChildOptions options{.input = "", .limit = args.limit};
    options.arguments.assign(command.begin() + 1, command.end());
    for (const std::string& variable : args.exported) {
        const auto equals = variable.find('=');
        options.environment.emplace_back(variable.substr(0, equals), variable.substr(equals + 1));
    }
#if defined(PELKAR_OPEN_MPI_LEAKS)
    // The sanitizer build: Open MPI's own leaks at exit are not ours.
    options.environment.emplace_back("LSAN_OPTIONS", "suppressions=" PELKAR_OPEN_MPI_LEAKS ":fast_unwind_on_malloc=0");
    options.environment.emplace_back("OMPI_MCA_mca_base_component_disable_dlclose", "1");
#endif
    const ChildRun child = run_child(command.front(), options);
    MpiRun run;
    run.status = child.status;
    run.timed_out = child.timed_out;
    run.out = child.out;
    run.err = child.err;
    return run;
}

}  // namespace pelkar_test
