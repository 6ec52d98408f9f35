// pelkar_mpi under mpirun with an OpenCL vendor file whose driver crashes
// while its platforms are listed: MPI_Init has started threads by the time
// the accelerators are listed, and the listing is still contained.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/mpi/mpi_run.hpp"

namespace {

using pelkar_test::MpiRun;
using pelkar_test::run_mpi;

TEST(MpiCrashingListing, IsOneWarningAndTheRankPasses) {
    const auto vendors = std::filesystem::temp_directory_path() / ("pelkar-mpi-vendors-" + std::to_string(getpid()));
    std::filesystem::create_directories(vendors);
    std::ofstream(vendors / "a.icd") << PELKAR_FAKE_ICD_LIBRARY << "\n";
    // Open MPI's hwloc would list OpenCL devices in mpirun itself.
    const MpiRun run = run_mpi({.ranks = 1,
                                .program_args = {"--elements", "1000"},
                                .exported = {"HWLOC_COMPONENTS=-opencl", "OCL_ICD_VENDORS=" + vendors.string(),
                                             "PELKAR_FAKE_ICD_FAILS=crash"}});
    std::filesystem::remove_all(vendors);
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out << run.err;
    std::vector<std::string> warnings;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);)
        if (line.starts_with("pelkar_mpi: rank 0: warning: ")) warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 1u) << run.err;
    // "was ended by signal 11"; AddressSanitizer takes the signal and exits 1.
    EXPECT_NE(warnings[0].find("OpenCL: the process that lists the devices "), std::string::npos) << warnings[0];
    EXPECT_NE(run.out.find("\nResult: PASSED\n"), std::string::npos) << run.out;
}

}  // namespace
