// One rank's row of the cluster report, and its form on the wire to rank 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelkar::mpi {

struct RankReport {
    int rank = 0;
    std::string node;
    std::string cpus;         // the processors it ran on, with a note when not its own share
    std::string accelerator;  // device path
    std::string description;
    std::uint32_t seed = 0;
    std::uint32_t cpu_sum = 0;
    std::uint32_t gpu_sum = 0;
    std::uint32_t cpu_ticks = 0;  // milliseconds of all the timed host passes
    std::uint32_t gpu_ticks = 0;  // and of all the accelerator passes
    bool cpu_done = false;        // the host passes ran to the end
    bool gpu_done = false;        // the accelerator passes ran to the end
    std::string error;            // what stopped the rank, with its result code
    std::string warnings;         // what failed while its accelerators were found, one per line

    bool passed() const { return error.empty() && cpu_done && gpu_done && cpu_sum == gpu_sum; }
};

// Every field as a netstring ("<length>:<bytes>,"): messages may hold any byte.
std::string encode(const RankReport& report);
// Throws a runtime_exception (kUnspecifiedFailure) for bytes encode() did not make.
RankReport decode(std::string_view bytes);

}  // namespace pelkar::mpi
