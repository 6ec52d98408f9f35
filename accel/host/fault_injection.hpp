// A test hook of the host emulation: makes one chosen allocation, copy or
// launch fail, as a real device might, to show that every failure comes out
// as a runtime_exception of the operation that failed and that nothing is
// left behind. Tests only; the program never arms it.
#pragma once

namespace accel::host_testing {

enum class operation { allocation, copy, launch };

// The k-th next call of `op` on the host emulation fails (k from 1); 0 disarms.
void fail_nth(operation op, int k);

}  // namespace accel::host_testing

namespace accel::detail {

// Called by the host emulation at the start of each operation.
void check_injected_fault(host_testing::operation op);

}  // namespace accel::detail
