// One rank's self-test: its own data, the host passes and the accelerator
// passes of the benchmark, and its verdict. The data stays on the rank's
// accelerator for the distributed sum.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/reducer.hpp>

#include "rank_report.hpp"

namespace pelkar::mpi {

// Rank r's seed: distinct for every rank, since the multiplier is odd.
constexpr std::uint32_t seed_of_rank(std::uint32_t base, int rank) {
    return base + 2'654'435'769u * static_cast<std::uint32_t>(rank);
}

class RankSelfTest {
public:
    // Never throws: a failure is kept, and written into `report.error`, so
    // that the rank still takes part in every collective that follows.
    // `local_rank` (on its node) chooses the accelerator; `fail_on_purpose`
    // makes the accelerator step fail (a test hook).
    void run(std::uint32_t elements, int local_rank, bool fail_on_purpose, RankReport& report);

    // This rank's part of the distributed sum, on its accelerator.
    bool has_device_data() const { return reducer_.has_value(); }
    Reducer& reducer() { return *reducer_; }
    array_view<std::uint32_t> device_values() { return array_view<std::uint32_t>(*device_data_); }

    // The host passes' sum, or the failure that came before it.
    std::uint32_t host_sum() const;
    // The failure that stopped the self-test.
    [[noreturn]] void rethrow_failure() const;

private:
    std::optional<std::uint32_t> host_sum_;
    std::optional<array> device_data_;
    std::optional<Reducer> reducer_;
    std::exception_ptr failure_;
};

}  // namespace pelkar::mpi
