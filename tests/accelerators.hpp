// Tests that run a kernel are written once and run on every accelerator that
// the runtime lists, so that a new back end joins them with no new test code.
// The host emulation also runs at several team sizes, which it takes from the
// calling thread's OpenMP setting at each launch.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <ostream>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>

namespace pelkar_test {

// An accelerator, and for the host emulation the team size it runs with
// (0: the caller's default, every processor).
struct AcceleratorCase {
    std::string path;
    int team_size = 0;
};

inline constexpr int kTeamSizes[] = {1, 2, 3, 7, 0};

// Every accelerator once; with `team_sizes`, the host emulation once per
// team size of kTeamSizes.
inline std::vector<AcceleratorCase> accelerator_cases(bool team_sizes) {
    std::vector<AcceleratorCase> cases;
    for (const auto& a : pelkar::accelerator::get_all()) {
        std::string path(a.get_device_path());
        if (team_sizes && a.get_kind() == pelkar::device_kind::host_emulation) {
            for (int team : kTeamSizes) cases.push_back({path, team});
        } else {
            cases.push_back({path, 0});
        }
    }
    return cases;
}

// A short name for the case: "host" (with "_team3", "_team_all" when a team
// size was asked for) for the host emulation, else its place in the list, its
// back end and its kind ("a1_vulkan_cpu"), so that a run can take one back end.
inline std::string case_name(const AcceleratorCase& c, bool with_team) {
    const pelkar::accelerator a(c.path);
    if (a.get_kind() == pelkar::device_kind::host_emulation) {
        if (!with_team) return "host";
        return c.team_size ? "host_team" + std::to_string(c.team_size) : std::string("host_team_all");
    }
    const auto all = pelkar::accelerator::get_all();
    std::size_t index = 0;
    while (index < all.size() && all[index].get_device_path() != c.path) ++index;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "a" + std::string.
    std::string name = "a";
    name += std::to_string(index);
    name += '_';
    name += c.path.substr(0, c.path.find(':'));
    name += '_';
    name += pelkar::kind_name(a.get_kind());
    return name;
}

// The test-name generators of the two macros below.
inline std::string case_name_alone(const testing::TestParamInfo<AcceleratorCase>& info) {
    return case_name(info.param, false);
}
inline std::string case_name_with_team(const testing::TestParamInfo<AcceleratorCase>& info) {
    return case_name(info.param, true);
}

inline void PrintTo(const AcceleratorCase& c, std::ostream* out) {
    *out << c.path;
    if (c.team_size) *out << " (team of " << c.team_size << ")";
}

// Holds the calling thread's OpenMP team size at `team_size` while it lives
// (0 leaves it alone).
class TeamSize {
public:
    explicit TeamSize(int team_size) : saved_(omp_get_max_threads()) {
        if (team_size) omp_set_num_threads(team_size);
    }
    ~TeamSize() { omp_set_num_threads(saved_); }
    TeamSize(const TeamSize&) = delete;
    TeamSize& operator=(const TeamSize&) = delete;

private:
    int saved_;
};

// Base of the fixtures that take an accelerator case as their parameter.
class OnEveryAccelerator : public testing::TestWithParam<AcceleratorCase> {
protected:
    pelkar::accelerator_view view() const { return pelkar::accelerator(GetParam().path).get_default_view(); }

private:
    TeamSize team_{GetParam().team_size};
};

}  // namespace pelkar_test

#define PELKAR_ON_EVERY_ACCELERATOR(fixture)                                                                  \
    INSTANTIATE_TEST_SUITE_P(Accelerators, fixture, testing::ValuesIn(pelkar_test::accelerator_cases(false)), \
                             pelkar_test::case_name_alone)

// The same, with the host emulation at every team size of kTeamSizes.
#define PELKAR_ON_EVERY_ACCELERATOR_AND_TEAM(fixture)                                                        \
    INSTANTIATE_TEST_SUITE_P(Accelerators, fixture, testing::ValuesIn(pelkar_test::accelerator_cases(true)), \
                             pelkar_test::case_name_with_team)
