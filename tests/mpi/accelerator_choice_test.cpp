// Which accelerator each rank of a node drives.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "mpi/accelerator_choice.hpp"

namespace {

using pelkar::device_kind;
using pelkar::mpi::gpu_for_local_rank;

struct Choice {
    const char* name;
    std::vector<device_kind> kinds;
    std::vector<std::optional<std::size_t>> per_local_rank;
};

class GpuOfLocalRank : public testing::TestWithParam<Choice> {};

TEST_P(GpuOfLocalRank, FollowsTheNodesGpus) {
    const Choice& c = GetParam();
    for (std::size_t k = 0; k < c.per_local_rank.size(); ++k)
        EXPECT_EQ(gpu_for_local_rank(c.kinds, static_cast<int>(k)), c.per_local_rank[k]) << "local rank " << k;
}

constexpr auto kHost = device_kind::host_emulation;
constexpr auto kDiscrete = device_kind::discrete_gpu;
constexpr auto kIntegrated = device_kind::integrated_gpu;
constexpr auto kVirtual = device_kind::virtual_gpu;
constexpr auto kCpu = device_kind::cpu;

INSTANTIATE_TEST_SUITE_P(Nodes, GpuOfLocalRank,
                         testing::Values(
                             // No GPU: lavapipe (a CPU-type device) is none; the host emulation runs.
                             Choice{"NoGpu", {kHost, kCpu}, {std::nullopt, std::nullopt}},
                             Choice{"TwoDiscrete", {kHost, kDiscrete, kDiscrete}, {1, 2, 1, 2}},
                             // Discrete before integrated before virtual, whatever the list order.
                             Choice{"MixedKinds", {kHost, kVirtual, kIntegrated, kCpu, kDiscrete}, {4, 2, 1, 4}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
