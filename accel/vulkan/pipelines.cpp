// Compute pipelines, one per kernel image, made once and kept.
#include <span>

#include <pelkar/vulkan_kernel.hpp>
#include "device_entry.hpp"

namespace pelkar::detail::vulkan {
namespace {

// The local size that a compute shader's SPIR-V declares, or 0 when it uses
// none that can be read without specialisation.
std::uint32_t declared_local_size_x(std::span<const std::uint32_t> spirv) {
    constexpr std::uint32_t kMagic = 0x07230203, kOpExecutionMode = 16, kLocalSize = 17;
    // A SPIR-V header is five words, the first of them the magic number. An image stored in the
    // other byte order fails this test too and counts as undeclared.
    if (spirv.size() < 5 || spirv[0] != kMagic) return 0;
    for (std::size_t at = 5; at < spirv.size();) {
        // The high half of an instruction's first word is its length in words, that word included,
        // and the low half its opcode: 0x00060010 is six words of opcode 16.
        const std::uint32_t words = spirv[at] >> 16, opcode = spirv[at] & 0xFFFF;
        // A length of 0 would keep the loop at the same place for ever, and one past the end would
        // let the reads below leave the span.
        if (words == 0 || at + words > spirv.size()) return 0;
        // The operands are the entry point, the mode, then x, y and z, so x is the fourth word and
        // a whole instruction takes six. The first match answers for the whole module.
        if (opcode == kOpExecutionMode && words >= 6 && spirv[at + 2] == kLocalSize) return spirv[at + 3];
        at += words;
    }
    return 0;
}

}  // namespace

const vk::raii::Pipeline& VulkanDevice::pipeline(const Kernel& kernel) {
    auto& ctx = context();
    const KernelBuild* build = kernel.build_for(kVulkanBackEnd);
    const std::string name(kernel.name);
    // The size must be a whole number of words, since the division below would silently drop a
    // remainder: 10 bytes would become 2 words.
    if (!build || !build->code || build->size_bytes < sizeof(std::uint32_t) ||
        build->size_bytes % sizeof(std::uint32_t) != 0)
        throw runtime_exception("Kernel " + name + " has no SPIR-V image for the Vulkan back end.", kInvalidArgument);
    const std::span<const std::uint32_t> spirv(static_cast<const std::uint32_t*>(build->code),
                                               build->size_bytes / sizeof(std::uint32_t));
    // The key holds the image's address, not its contents, so the image must stay in place and
    // unchanged while the pipeline is kept. The tile settings belong to it because a hit skips the
    // checks below: the same image with another tile size is checked afresh.
    const auto key = std::make_tuple(spirv.data(), spirv.size(), kernel.tile_size, kernel.tile_shared_words);
    if (auto found = ctx.pipelines.find(key); found != ctx.pipelines.end()) return found->second;

    // A declared size of 0 means unknown and passes, so a specialised local size is not compared.
    if (const auto declared = declared_local_size_x(spirv); declared != 0 && declared != kernel.tile_size)
        throw runtime_exception("Kernel " + name + " declares a tile size of " + std::to_string(kernel.tile_size) +
                                    " but its SPIR-V image a local size of " + std::to_string(declared) + ".",
                                kInvalidArgument);
    const auto& limits = info_.limits;
    if (kernel.tile_size > limits.maxComputeWorkGroupSize[0] ||
        kernel.tile_size > limits.maxComputeWorkGroupInvocations)
        throw runtime_exception("Kernel " + name + ": a tile of " + std::to_string(kernel.tile_size) +
                                    " threads exceeds the workgroup limits of Vulkan device \"" + info_.path + "\".",
                                kInvalidArgument);
    // Widened before multiplying, as 0x40000000 words times 4 would wrap to 0 in 32 bits and pass.
    if (std::uint64_t{kernel.tile_shared_words} * 4 > limits.maxComputeSharedMemorySize)
        throw runtime_exception(
            "Kernel " + name + ": " + std::to_string(kernel.tile_shared_words * 4) +
                " bytes of tile-shared memory exceed maxComputeSharedMemorySize of Vulkan device \"" + info_.path +
                "\".",
            kInvalidArgument);

    // Needed just while the pipeline is created; Vulkan lets the module go afterwards.
    const vk::raii::ShaderModule module(ctx.device, vk::ShaderModuleCreateInfo({}, spirv.size_bytes(), spirv.data()));
    const vk::ComputePipelineCreateInfo info(
        {}, vk::PipelineShaderStageCreateInfo({}, vk::ShaderStageFlagBits::eCompute, *module, "main"),
        *ctx.pipeline_layout);
    // The pipeline is built before the map is touched, so a failed creation leaves no entry and
    // the next call tries again.
    return ctx.pipelines.emplace(key, vk::raii::Pipeline(ctx.device, nullptr, info)).first->second;
}

void VulkanDevice::prepare(const Kernel& kernel) {
    // The returned reference is dropped on purpose: the pipeline stays in the context's map, where
    // a later call finds it.
    entry(FaultReport::none, [&] { pipeline(kernel); });
}

}  // namespace pelkar::detail::vulkan
