// Puts this rank on its share of its node's processors, for the host
// emulation: the emulation sizes its team from the calling thread's OpenMP
// setting and pins the team to the processors of the affinity mask, one per
// member, both read when the accelerators are first listed. So this runs
// before anything lists them.
#pragma once

#include <mpi.h>

#include <string>

namespace pelkar::mpi {

struct CorePlacement {
    std::string cpus;  // the processors this rank now runs on, as read back: "0-3"
    std::string note;  // empty, or why the share is not what core_shares() gives
};

// Collective over `node`: the ranks exchange their masks, then each
// restricts itself to its share and sets its OpenMP team size to the share's
// size. A rank that cannot restrict itself goes on unpinned and says so.
CorePlacement place_on_node_cores(MPI_Comm node);

}  // namespace pelkar::mpi
