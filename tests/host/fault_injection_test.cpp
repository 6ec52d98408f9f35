// Failures injected into the host emulation: each comes out of the operation
// that failed as a runtime_exception, and the Reducer's next call is right.
// (The sanitizer build checks that nothing leaks on the way out.)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/reducer.hpp>
#include "accel/host/testing.hpp"
#include "tests/refusals.hpp"
#include "tests/test_data.hpp"

namespace {

using pelkar::host::testing::fail_nth;
using pelkar::host::testing::operation;

// Each test arms one failure with fail_nth, runs into it through expect_injected, then checks what
// is left behind: a new array and its sum, a Reducer's later results, or an untouched destination
// buffer. The armed count is state outside the fixture, so TearDown clears it for all three
// operations.
class FaultInjection : public testing::Test {
protected:
    void TearDown() override {
        // A count of 0 disarms, so a test that ended before its failure fired cannot pass it on to
        // the next test.
        for (auto op : {operation::allocation, operation::copy, operation::launch}) fail_nth(op, 0);
    }

    static void expect_injected(const std::function<void()>& call, const char* what) {
        pelkar_test::expect_refusal_mentioning(call, "injected failure", pelkar::kUnspecifiedFailure, what);
    }

    const pelkar::accelerator_view host = pelkar::accelerator("host").get_default_view();
    const std::vector<std::uint32_t> values = pelkar_test::random_values(100000, 9);
};

TEST_F(FaultInjection, ArrayConstructionFailsCleanly) {
    for (auto op : {operation::allocation, operation::copy}) {
        fail_nth(op, 1);
        // Building an array from values both allocates and copies, so either armed failure comes
        // out of the constructor.
        expect_injected([&] { pelkar::array(static_cast<int>(values.size()), values, host); },
                        op == operation::allocation ? "allocation" : "upload");
        pelkar::array data(static_cast<int>(values.size()), values, host);  // disarmed after one failure
        EXPECT_EQ(pelkar::Reducer(host).reduce(pelkar::array_view<std::uint32_t>(data)),
                  pelkar_test::plain_sum(values));
    }
}

TEST_F(FaultInjection, ReducerStaysUsableAfterAFailedLaunch) {
    pelkar::array data(static_cast<int>(values.size()), values, host);
    const pelkar::array_view<std::uint32_t> whole(data);
    pelkar::Reducer reducer(host);
    const std::uint32_t expected = pelkar_test::plain_sum(values);
    // Counted in launches from here: the first reduce passes, the second throws, the third passes
    // again. This relies on one reduce of these 100000 values taking one launch.
    fail_nth(operation::launch, 2);
    EXPECT_EQ(reducer.reduce(whole), expected);
    expect_injected([&] { reducer.reduce(whole); }, "second launch");
    EXPECT_EQ(reducer.reduce(whole), expected);
    // A different view and size, so a sum left over from the calls before would show.
    EXPECT_EQ(reducer.reduce(whole.section(1, 1)), values[1]);
}

TEST_F(FaultInjection, FailedReadBackWritesNothing) {
    pelkar::array data(static_cast<int>(values.size()), values, host);
    std::vector<std::uint32_t> back(values.size(), 7);
    // Armed only after the array is built, whose own upload is a copy and would use up the
    // failure.
    fail_nth(operation::copy, 1);
    expect_injected(
        [&] {
            pelkar::copy(pelkar::array_view<std::uint32_t>(data),
                         pelkar::array_view<std::uint32_t>(static_cast<int>(back.size()), back));
        },
        "read-back");
    EXPECT_EQ(back, std::vector<std::uint32_t>(values.size(), 7));
}

}  // namespace
