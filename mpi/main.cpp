// pelkar_mpi: the self-test on every rank's accelerator, a distributed sum
// over all ranks, and one report at rank 0. Started by mpirun (or a batch
// system's launcher). Exits with 0 only when every rank passed.
#include <mpi.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <pelkar/mpi.hpp>

#include "cluster_report.hpp"
#include "core_placement.hpp"
#include "gather_reports.hpp"
#include "mpi_call.hpp"
#include "node_communicator.hpp"
#include "options.hpp"
#include "pelkar_version.hpp"
#include "rank_self_test.hpp"

namespace {

using namespace pelkar;
using namespace pelkar::mpi;

// A test hook: PELKAR_MPI_FAIL_RANK=k makes rank k's accelerator step fail,
// to show that the other ranks finish and report it. Empty when unset; a
// value that is no rank of the job's `ranks` is refused, so that a typo does
// not pass for a run in which no rank was told to fail.
std::optional<int> rank_told_to_fail(int ranks) {
    const char* text = std::getenv("PELKAR_MPI_FAIL_RANK");
    if (text == nullptr) return std::nullopt;
    const std::string_view value(text);
    int named = -1;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), named);
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || named < 0)
        throw runtime_exception("PELKAR_MPI_FAIL_RANK (a test hook) takes a rank number, not \"" +
                                    std::string(value.substr(0, 100)) + "\".\n",
                                kInvalidArgument);
    if (named >= ranks)
        throw runtime_exception("PELKAR_MPI_FAIL_RANK (a test hook) names rank " + std::to_string(named) +
                                    ", but the job's ranks are 0 to " + std::to_string(ranks - 1) + ".\n",
                                kInvalidArgument);
    return named;
}

// Writes to standard output and tells whether it all got there: a lost
// report (a full disk, a closed descriptor) fails the job, with one line that
// says why. errno is that of the first failed write: a stream that has failed
// calls nothing more.
template <typename Write>
bool write_out(Write&& write) {
    errno = 0;
    write(std::cout);
    std::cout.flush();
    if (std::cout.good()) return true;
    const int why = errno;
    std::cerr << "pelkar_mpi: could not write to standard output";
    if (why != 0) std::cerr << ": " << std::strerror(why);
    std::cerr << std::endl;
    return false;
}

// The time, narrowed to its low 32 bits, as the benchmark seeds; rank 0's,
// so that every rank derives its seed from the same one.
std::uint32_t base_seed(const Options& options) {
    std::uint32_t seed =
        options.seed.value_or(static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::time(nullptr))));
    check_mpi(MPI_Bcast(&seed, 1, MPI_UINT32_T, 0, MPI_COMM_WORLD), "MPI_Bcast");
    return seed;
}

int run(int argc, char** argv) {
    int rank = 0, ranks = 0;
    check_mpi(MPI_Comm_rank(MPI_COMM_WORLD, &rank), "MPI_Comm_rank");
    check_mpi(MPI_Comm_size(MPI_COMM_WORLD, &ranks), "MPI_Comm_size");
    Options options;
    std::optional<int> failing_rank;
    try {
        options = parse_options(argc, argv);
        failing_rank = rank_told_to_fail(ranks);
    } catch (const runtime_exception& e) {
        // Every rank parses the same command line and environment, so all
        // stop here together.
        if (rank == 0) std::cerr << "pelkar_mpi: " << e.what();
        return 2;
    }
    if (options.help || options.version) {
        if (rank != 0) return 0;
        const bool written = write_out([&](std::ostream& out) {
            if (options.help)
                out << usage();
            else
                out << "pelkar_mpi " << pelkar::kVersion << "\n";
        });
        return written ? 0 : 1;
    }

    const NodeCommunicator node(MPI_COMM_WORLD);
    // Before anything lists the accelerators: the host emulation reads the
    // team size and the processors then.
    const CorePlacement placement = place_on_node_cores(node.get());

    RankReport report;
    report.rank = rank;
    report.node = node_name();
    report.cpus = placement.note.empty() ? placement.cpus : placement.cpus + " (" + placement.note + ")";
    const std::uint32_t seed = base_seed(options);
    report.seed = seed_of_rank(seed, rank);

    RankSelfTest self_test;
    self_test.run(options.elements, node.local_rank(), failing_rank == rank, report);

    // Every rank takes part in both sums, also one whose self-test failed.
    DistributedSum total;
    try {
        total.accelerators =
            self_test.has_device_data()
                ? allreduce_sum(MPI_COMM_WORLD, self_test.reducer(), self_test.device_values())
                : allreduce_sum(MPI_COMM_WORLD, [&]() -> std::uint32_t { self_test.rethrow_failure(); });
    } catch (const std::exception& e) {
        // The failing rank's own error (any type) comes back here; its row says it.
        total.error = e.what();
    }
    try {
        total.host = allreduce_sum(MPI_COMM_WORLD, [&] { return self_test.host_sum(); });
    } catch (const std::exception& e) {
        if (total.error.empty()) total.error = e.what();
    }

    total.exact = sum_one_data_set(
        MPI_COMM_WORLD, self_test.has_device_data() ? &self_test.reducer() : nullptr,
        [&] { self_test.rethrow_failure(); }, options.elements, seed);

    const std::vector<RankReport> rows = gather_reports(MPI_COMM_WORLD, report);
    if (rank != 0) return 0;
    write_warnings(std::cerr, rows);
    if (!write_out([&](std::ostream& out) { write_cluster_report(out, options.elements, seed, rows, total); }))
        return 1;
    return cluster_passed(rows, total) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (MPI_Init(&argc, &argv) != MPI_SUCCESS) {
        std::cerr << "pelkar_mpi: MPI_Init failed" << std::endl;
        return 1;
    }
    // MPI's failures come back as runtime_exceptions rather than ending the
    // job from inside MPI.
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    int status = 1;
    try {
        status = run(argc, argv);
    } catch (const std::exception& e) {
        // Only MPI's own failures (and running out of memory outside the
        // self-test) get here. The rank leaves without MPI_Finalize, and the
        // launcher then ends the job: no rank waits.
        std::cerr << "pelkar_mpi: " << e.what() << std::endl;
        return 1;
    }
    MPI_Finalize();
    return status;
}
