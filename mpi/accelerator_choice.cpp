/*
 * Maps a rank's number on its node to one accelerator. A non-empty default setting wins outright;
 * otherwise the listed kinds are ranked by their place in kGpuPreference, and the local rank
 * indexes that ranking modulo its length. With no GPU to hand out, the host emulation is used.
 */
#include "accelerator_choice.hpp"

#include <algorithm>
#include <iterator>

namespace pelkar::mpi {
namespace {

// Lower comes first, in the default accelerator's order; kinds that are no
// GPU (the host emulation, Vulkan drivers that run on the processor) are none.
std::optional<int> gpu_order(device_kind kind) {
    const auto at = std::find(std::begin(kGpuPreference), std::end(kGpuPreference), kind);
    if (at == std::end(kGpuPreference)) return std::nullopt;
    return static_cast<int>(at - std::begin(kGpuPreference));
}

}  // namespace

std::optional<std::size_t> gpu_for_local_rank(const std::vector<device_kind>& kinds, int local_rank) {
    std::vector<std::size_t> gpus;
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (gpu_order(kinds[i])) gpus.push_back(i);
    if (gpus.empty() || local_rank < 0) return std::nullopt;
    // Stability keeps list order within a kind. Kinds {integrated, discrete, discrete} give gpus
    // {1, 2, 0}, so local ranks 0 to 3 get positions 1, 2, 0, 1.
    std::stable_sort(gpus.begin(), gpus.end(),
                     [&](std::size_t a, std::size_t b) { return *gpu_order(kinds[a]) < *gpu_order(kinds[b]); });
    return gpus[static_cast<std::size_t>(local_rank) % gpus.size()];
}

accelerator choose_accelerator(int local_rank) {
    if (!accelerator::get_default_setting().empty()) return accelerator();

    const std::vector<accelerator> all = accelerator::get_all();
    std::vector<device_kind> kinds;
    for (const accelerator& a : all) kinds.push_back(a.get_kind());
    if (const auto gpu = gpu_for_local_rank(kinds, local_rank)) return all[*gpu];
    for (const accelerator& a : all)
        if (a.get_kind() == device_kind::host_emulation) return a;
    return accelerator();
}

}  // namespace pelkar::mpi
