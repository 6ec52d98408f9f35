// Which processors each rank of a node runs on, from the affinity masks the
// ranks were started with. Pure, so that the rule is tested without MPI.
#pragma once

#include <string>
#include <vector>

namespace pelkar::mpi {

struct CoreShare {
    std::vector<int> cpus;  // ascending; empty when the rank's mask is unknown
    bool shared = false;    // another rank of the node runs on some of them too
};

// The share of each local rank, given each one's mask (`masks[r]`, ascending).
// Ranks started with equal masks (no binding, or bound to the same socket)
// split that mask into contiguous, disjoint blocks whose sizes differ by at
// most one; when they outnumber its processors, each gets one, handed out
// round-robin, and shares it. A rank whose mask no other has keeps it whole:
// its launcher placed it (Open MPI binds each of up to two ranks to a core).
std::vector<CoreShare> core_shares(const std::vector<std::vector<int>>& masks);

// "0-3,8", for people.
std::string cpu_list_text(const std::vector<int>& cpus);

}  // namespace pelkar::mpi
