// Which accelerator each rank of a node drives.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <pelkar/accel.hpp>

namespace pelkar::mpi {

// The position in `kinds` (an accelerator list) of local rank k's GPU: the
// k-th GPU of the node, discrete ones first, then integrated, then virtual,
// each kind in list order; ranks beyond the GPUs share them round-robin.
// None when the node has no GPU. Pure, so that the rule is tested without one.
std::optional<std::size_t> gpu_for_local_rank(const std::vector<device_kind>& kinds, int local_rank);

// The accelerator of this rank: its GPU, else the host emulation (which runs
// on the rank's share of the cores). When PELKAR_ACCELERATOR is set, the
// accelerator it chooses, on every rank: the runtime's default.
accelerator choose_accelerator(int local_rank);

}  // namespace pelkar::mpi
