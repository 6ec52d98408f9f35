// The back ends this build has, from its own generated list: a test that
// needs one asks here rather than testing a define of the back end's name.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar_test {

inline constexpr std::string_view kBuiltBackEnds[] = {
#define PELKAR_BACK_END(name) #name,
#include "pelkar_back_ends.inc"
#undef PELKAR_BACK_END
};

constexpr bool built(std::string_view back_end) {
    return std::find(std::begin(kBuiltBackEnds), std::end(kBuiltBackEnds), back_end) != std::end(kBuiltBackEnds);
}

// The back end as the one parameter of a suite where this build has it, else
// none: a suite instantiated over it is registered only where its back end
// is built, so no build reports a skip for what it never had. Beside the
// instantiation, GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Suite) keeps
// GoogleTest from reporting the suite's empty instantiation as a mistake.
inline std::vector<std::string> where_built(std::string_view back_end) {
    if (!built(back_end)) return {};
    return {std::string(back_end)};
}

// The case's name ends in the back end: Built/Suite.Case/vulkan.
inline std::string back_end_name(const testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace pelkar_test
