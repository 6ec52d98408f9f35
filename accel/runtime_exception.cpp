#include <utility>

#include "accel/accel.hpp"

namespace accel {

runtime_exception::runtime_exception(std::string message, std::uint32_t code)
    : message_(std::move(message)), code_(code) {}

}  // namespace accel
