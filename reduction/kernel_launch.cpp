/*
 * Turns a tile size and a variant flag into a kernel descriptor, and starts a descriptor with its
 * parameter block. The list of builds expands to an array of function pointers, which is filtered
 * by kernel name for each instance; what remains goes into the descriptor. Descriptors are made at
 * first use and held in statics, so the pointers that the lookups return stay the same from call
 * to call.
 */
#include "kernel_launch.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel_builds.hpp"
#include "kernel_instances.hpp"
#include "reduce_params.hpp"

namespace pelkar {
namespace {

std::string instance_name(std::uint32_t tile_size, bool pow2) {
    return "reduce_kernel<" + std::to_string(tile_size) + (pow2 ? ", pow2>" : ", general>");
}

// Every build of every kernel, from the build's list of what each back end has.
struct BackEndBuild {
    std::string_view kernel;
    KernelBuild (*build)(std::uint32_t tile_size, bool variant);
};
// The macro stringizes each kernel's name, so the names that builds_of() is asked for must match
// the list's spelling exactly.
constexpr BackEndBuild kBackEndBuilds[] = {
#define PELKAR_KERNEL_BUILD(back_end, kernel) {#kernel, &kernel_builds::back_end::kernel##_build},
#include "pelkar_kernel_builds.inc"
#undef PELKAR_KERNEL_BUILD
};

// What the back ends compiled into the engine have for an instance of `kernel`.
std::vector<KernelBuild> builds_of(std::string_view kernel, std::uint32_t tile_size, bool variant) {
    std::vector<KernelBuild> builds;
    // A back end that lacks this instance answers with null code and is skipped, so the result can
    // be empty.
    for (const BackEndBuild& back_end : kBackEndBuilds)
        if (back_end.kernel == kernel)
            if (const KernelBuild build = back_end.build(tile_size, variant); build.code != nullptr)
                builds.push_back(build);
    return builds;
}

// Each Row instantiates its own function with its own statics, which gives every row a distinct
// descriptor.
template <std::size_t Row>
const Kernel& kernel_of() {
    constexpr std::uint32_t tile_size = row_tile_size(Row);
    constexpr bool pow2 = row_pow2(Row);
    // Never destroyed, as the accelerators are not: a program's exit
    // handlers may still launch after the static destructors ran.
    static const std::string& name = *new std::string(instance_name(tile_size, pow2));
    static const std::vector<KernelBuild>& builds =
        *new std::vector<KernelBuild>(builds_of("reduce_kernel", tile_size, pow2));
    static const Kernel kernel{name, tile_size, tile_size == 1 ? 0 : tile_size, builds};
    return kernel;
}

struct FillKernel {
    std::string name;
    std::vector<KernelBuild> builds;
    Kernel kernel;
};

// One per (tile size, tree), made at first use and never destroyed (see kernel_of).
const std::vector<FillKernel>& fill_kernels() {
    static const std::vector<FillKernel>& kernels = *new std::vector<FillKernel>([] {
        std::vector<FillKernel> made;
        // Room for both trees of each size up front: a reallocation would move the strings and
        // vectors that earlier descriptors were made from.
        made.reserve(kFillTileSizes.size() * 2);
        for (const std::uint32_t tile_size : kFillTileSizes)
            for (const bool subgroup : {true, false}) {
                FillKernel& k = made.emplace_back();
                k.name = "fill_kernel<" + std::to_string(tile_size) + (subgroup ? ", subgroup>" : ", tile-shared>");
                k.builds = builds_of("fill_kernel", tile_size, subgroup);
                k.kernel = Kernel{k.name, tile_size, tile_size, k.builds};
            }
        return made;
    }());
    return kernels;
}

template <std::size_t... Row>
std::array<DispatchRow, kRowCount> make_table(std::index_sequence<Row...>) {
    // The pack expands in order, so row r lands at index r. Taking the addresses calls kernel_of()
    // for every row, so the first use of the table gathers the builds of all of them.
    return {DispatchRow{row_tile_size(Row), row_pow2(Row), &kernel_of<Row>()}...};
}

}  // namespace

void launch_reduction(const pelkar::accelerator_view& on, const Kernel& kernel, pelkar::launch_shape shape,
                      KernelParams params) {
    const ReduceParams block{static_cast<std::uint32_t>(params.input.binding_position()),
                             static_cast<std::uint32_t>(params.output.binding_position()), params.n, params.tile_count};
    pelkar::launch(on, kernel, shape, params.input, params.output, std::as_bytes(std::span(&block, 1)));
}

std::span<const DispatchRow> dispatch_table() {
    static const std::array<DispatchRow, kRowCount> table = make_table(std::make_index_sequence<kRowCount>{});
    return table;
}

const DispatchRow* find_dispatch_row(std::uint32_t tile_size, bool pow2) {
    for (const DispatchRow& row : dispatch_table())
        if (row.tile_size == tile_size && row.pow2 == pow2) return &row;
    return nullptr;
}

const Kernel* fill_kernel(std::uint32_t tile_size, bool subgroup) {
    // Entries lie in pairs, subgroup first, as fill_kernels() appends them: the tile-shared kernel
    // of size index 1 is entry 2 * 1 + 1 = 3. A non-null result may still have no builds.
    for (std::size_t i = 0; i < kFillTileSizes.size(); ++i)
        if (kFillTileSizes[i] == tile_size) return &fill_kernels()[2 * i + (subgroup ? 0 : 1)].kernel;
    return nullptr;
}

}  // namespace pelkar
