/*
 * Times the host sum and then the accelerator sum over the same data, filling in the report as it
 * goes. A failure on the way is caught, kept as an exception and put into the report as text, and
 * the accelerator state is dropped. host_sum() and rethrow_failure() hand the kept exception on to
 * the later collectives, so run() has to come first.
 */
#include "rank_self_test.hpp"

#include <new>
#include <sstream>

#include <pelkar/selftest.hpp>
#include "accelerator_choice.hpp"

namespace pelkar::mpi {
namespace {

// Keeps the compiler from hoisting a pass over unchanged data out of the
// timed loop.
inline void clobber_memory() { asm volatile("" ::: "memory"); }

// The order of the handlers matters: std::exception placed first would also catch bad_alloc and
// replace its plain wording.
std::string message_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const runtime_exception& e) {
        std::ostringstream text;
        text << e.what() << " (result code 0x" << std::hex << e.get_error_code() << ")";
        return text.str();
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

void RankSelfTest::run(std::uint32_t elements, int local_rank, bool fail_on_purpose, RankReport& report) {
    using selftest::kIterations;
    try {
        const accelerator on = choose_accelerator(local_rank);
        // A driver that would not start costs this rank only that driver.
        for (const std::string& problem : accelerator::get_discovery_problems())
            report.warnings += (report.warnings.empty() ? "" : "\n") + problem;
        report.accelerator = on.get_device_path();
        report.description = on.get_description();

        const std::vector<std::uint32_t> values = selftest::make_test_data(report.seed, elements);
        std::uint32_t sum = 0;
        std::uint32_t start = selftest::tick_count();
        for (int pass = 0; pass < kIterations; ++pass) {
            clobber_memory();
            sum = selftest::host_sum(values);
        }
        report.cpu_ticks = selftest::elapsed_ticks(start, selftest::tick_count());
        report.cpu_sum = sum;
        // Set before the accelerator passes, so a rank that fails in them still adds its share to
        // the host total.
        host_sum_ = sum;

        device_data_.emplace(static_cast<int>(elements), values, on.get_default_view());
        reducer_.emplace(on.get_default_view());
        // Thrown once both members are filled, so the hook also exercises their release below.
        if (fail_on_purpose)
            throw runtime_exception("Failed on purpose: PELKAR_MPI_FAIL_RANK names this rank (a test hook).",
                                    kUnspecifiedFailure);
        start = selftest::tick_count();
        for (int pass = 0; pass < kIterations; ++pass) sum = reducer_->reduce(array_view<std::uint32_t>(*device_data_));
        report.gpu_ticks = selftest::elapsed_ticks(start, selftest::tick_count());
        report.gpu_sum = sum;
        report.gpu_done = true;
    } catch (...) {
        failure_ = std::current_exception();
        report.error = message_of(failure_);
        // With the reducer gone, has_device_data() is false, and main enters the accelerator sum
        // through rethrow_failure() instead of device values.
        reducer_.reset();
        device_data_.reset();
    }
}

std::uint32_t RankSelfTest::host_sum() const {
    // rethrow_failure() does not return, so the dereference below is reached only with a value.
    if (!host_sum_) rethrow_failure();
    return *host_sum_;
}

void RankSelfTest::rethrow_failure() const {
    if (failure_) std::rethrow_exception(failure_);
    throw runtime_exception("This rank's self-test has not run.", kUnspecifiedFailure);
}

}  // namespace pelkar::mpi
