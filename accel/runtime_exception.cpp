/*
 * Stores a message, moved in rather than copied, with its numeric code.
 */
#include <utility>

#include <pelkar/accel.hpp>

namespace pelkar {

runtime_exception::runtime_exception(std::string message, std::uint32_t code)
    : message_(std::move(message)), code_(code) {}

}  // namespace pelkar
