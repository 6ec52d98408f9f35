// The float and double sums (the exact sum rounded once) on every
// accelerator, beside what they are read against: the read ceiling over the
// same bytes, and on the host the plain float sum a user would write
// (`parallel for simd reduction(+)`), which rounds at every addition.
#pragma once

#include <vector>

namespace bench {

// Rows `exact/<float|double>/<sum|read_ceiling>/<path>/<n>[/team:N]` and
// `exact/float/openmp_simd/<n>/team:N`, for every team size of `teams` on
// the host emulation.
void register_exact_sums(const std::vector<int>& teams);

}  // namespace bench
