// The back ends this build has, from its own generated list: a test that
// needs one asks here rather than testing a define of the back end's name.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

namespace pelkar_test {

inline constexpr std::string_view kBuiltBackEnds[] = {
#define PELKAR_BACK_END(name) #name,
#include "pelkar_back_ends.inc"
#undef PELKAR_BACK_END
};

constexpr bool built(std::string_view back_end) {
    return std::find(std::begin(kBuiltBackEnds), std::end(kBuiltBackEnds), back_end) != std::end(kBuiltBackEnds);
}

}  // namespace pelkar_test
