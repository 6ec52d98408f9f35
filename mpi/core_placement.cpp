/*
 * Divides a node's processors among its ranks. The affinity masks are exchanged as fixed-size bit
 * sets, each rank computes the shares of the whole node from the same gathered data, and then
 * applies just its own entry, so no second exchange is needed. What is reported, and the OpenMP
 * team size, come from the mask read back afterwards.
 */
#include "core_placement.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <pelkar/cpu/thread_affinity.hpp>

#include "core_share.hpp"
#include "mpi_call.hpp"

namespace pelkar::mpi {
namespace {

// A processor list as a fixed-size bit mask, the shape an allgather takes.
using Mask = std::array<std::uint64_t, cpu::kMaxProcessors / 64>;

// Numbers outside the mask are dropped, not written past the array. Processor 70 sets bit 6 of
// word 1.
Mask mask_of(const std::vector<int>& cpus) {
    Mask mask{};
    for (const int cpu : cpus)
        if (cpu >= 0 && cpu < cpu::kMaxProcessors) mask[cpu / 64] |= std::uint64_t{1} << (cpu % 64);
    return mask;
}

// Walking the bits upwards gives the ascending lists that core_shares() relies on.
std::vector<int> cpus_of(const Mask& mask) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < cpu::kMaxProcessors; ++cpu)
        if (mask[cpu / 64] >> (cpu % 64) & 1) cpus.push_back(cpu);
    return cpus;
}

}  // namespace

CorePlacement place_on_node_cores(MPI_Comm node) {
    int local_rank = 0, local_size = 1;
    check_mpi(MPI_Comm_rank(node, &local_rank), "MPI_Comm_rank");
    check_mpi(MPI_Comm_size(node, &local_size), "MPI_Comm_size");

    // An unreadable mask goes in empty: the rank still takes part, and keeps
    // whatever it has.
    const Mask mine = mask_of(cpu::allowed_processors());
    std::vector<Mask> all(static_cast<std::size_t>(local_size));
    check_mpi(MPI_Allgather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE, node), "MPI_Allgather");

    std::vector<std::vector<int>> masks;
    for (const Mask& mask : all) masks.push_back(cpus_of(mask));
    const CoreShare share = core_shares(masks)[static_cast<std::size_t>(local_rank)];

    CorePlacement placement;
    if (share.cpus.empty()) {
        placement.note = "affinity mask unreadable, not pinned";
    } else {
        if (const std::string why = cpu::restrict_process_to(share.cpus); !why.empty())
            placement.note = "not pinned: " + why;
        else if (share.shared)
            placement.note = "shared with other ranks: more ranks than processors";
    }
    const std::vector<int> now = cpu::allowed_processors();
    placement.cpus = cpu_list_text(now);
    // A rank that could not be pinned still gets a team matching its actual mask; max keeps one
    // thread when that mask reads as empty.
    omp_set_num_threads(std::max(1, static_cast<int>(now.size())));
    return placement;
}

}  // namespace pelkar::mpi
