/*
 * Each operation has its own atomic countdown: a test sets it, checks lower it while it is
 * positive, and the check that takes it from 1 to 0 throws.
 */
#include "accel/host/fault_injection.hpp"

#include <atomic>
#include <string>

#include "accel/accel.hpp"

namespace accel {
namespace {

// Calls still to go before the armed failure, per operation; 0 when disarmed.
std::atomic<int> countdown[3];

const char* name_of(host_testing::operation op) {
    switch (op) {
        case host_testing::operation::allocation: return "allocation";
        case host_testing::operation::copy: return "copy";
        case host_testing::operation::launch: return "launch";
    }
    return "operation";
}

}  // namespace

// The enumerator's value is the index, so a new operation needs a larger countdown array.
void host_testing::fail_nth(operation op, int k) { countdown[static_cast<int>(op)] = k; }

void detail::check_injected_fault(host_testing::operation op) {
    auto& left = countdown[static_cast<int>(op)];
    int now = left.load();
    // A failed exchange reloads now, so concurrent callers each take a different count: armed with
    // 2, one sees 2 and passes, the next sees 1 and throws.
    while (now > 0 && !left.compare_exchange_weak(now, now - 1)) {}
    if (now == 1)
        throw runtime_exception(std::string("Host emulation: injected failure of a ") + name_of(op) + ".",
                                kUnspecifiedFailure);
}

}  // namespace accel
