#include "core_placement.hpp"

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core_share.hpp"
#include "mpi_call.hpp"

namespace pelkar::mpi {
namespace {

std::vector<int> cpus_of(const cpu_set_t& set) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

std::vector<int> own_mask() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
    return cpus_of(set);
}

}  // namespace

CorePlacement place_on_node_cores(MPI_Comm node) {
    int local_rank = 0, local_size = 1;
    check_mpi(MPI_Comm_rank(node, &local_rank), "MPI_Comm_rank");
    check_mpi(MPI_Comm_size(node, &local_size), "MPI_Comm_size");

    // An unreadable mask goes in empty: the rank still takes part, and keeps
    // whatever it has.
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) CPU_ZERO(&mine);
    std::vector<cpu_set_t> all(static_cast<std::size_t>(local_size));
    check_mpi(MPI_Allgather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE, node),
              "MPI_Allgather");

    std::vector<std::vector<int>> masks;
    for (const cpu_set_t& set : all) masks.push_back(cpus_of(set));
    const CoreShare share = core_shares(masks)[static_cast<std::size_t>(local_rank)];

    CorePlacement placement;
    if (share.cpus.empty()) {
        placement.note = "affinity mask unreadable, not pinned";
    } else {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (const int cpu : share.cpus) CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            placement.note = std::string("not pinned: sched_setaffinity: ") + std::strerror(errno);
        else if (share.shared)
            placement.note = "shared with other ranks: more ranks than processors";
    }
    const std::vector<int> now = own_mask();
    placement.cpus = cpu_list_text(now);
    omp_set_num_threads(std::max(1, static_cast<int>(now.size())));
    return placement;
}

}  // namespace pelkar::mpi
