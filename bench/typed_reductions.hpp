// The engine's reductions of every element type with every operator that the
// type takes (<pelkar/operators.hpp>), each timed beside its accelerator's
// read ceiling over the same bytes, on every accelerator; on the host, beside
// them, the plain float sum a user would write (`parallel for simd
// reduction(+)`), which rounds at every addition where the engine's exact sum
// rounds once.
#pragma once

#include <vector>

namespace bench {

// Rows `reduce/<type>/<operator>/<path>/<n>[/team:N]`, for every team size of
// `teams` on the host emulation; `reduce/uint32/sum/<path>/<n>/plan:fill_device`
// on every other accelerator; and `openmp_simd/float/<n>/team:N`.
void register_typed_reductions(const std::vector<int>& teams);

// False once any row's result differed from the plain host loop's.
bool typed_results_all_right();

}  // namespace bench
