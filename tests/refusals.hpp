// Expecting a call to be refused: it throws runtime_exception with this code,
// and with this message (or a message that holds this fragment).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include <pelkar/accel.hpp>

namespace pelkar_test {

inline void expect_refusal(const std::function<void()>& call, const std::string& message, std::uint32_t code,
                           const std::string& what) {
    try {
        call();
        ADD_FAILURE() << what << ": no exception";
    } catch (const pelkar::runtime_exception& e) {
        EXPECT_EQ(e.what(), message) << what;
        EXPECT_EQ(e.get_error_code(), code) << what;
    }
}

inline void expect_refusal_mentioning(const std::function<void()>& call, const std::string& fragment,
                                      std::uint32_t code, const std::string& what) {
    try {
        call();
        ADD_FAILURE() << what << ": no exception";
    } catch (const pelkar::runtime_exception& e) {
        EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << what << ": " << e.what();
        EXPECT_EQ(e.get_error_code(), code) << what;
    }
}

}  // namespace pelkar_test
