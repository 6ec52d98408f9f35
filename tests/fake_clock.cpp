// A frozen wall clock, preloaded into a test program by CTest: time() returns
// the seconds in PELKAR_FAKE_CLOCK. glibc has two entry points and both are
// here: time(), whose time_t is 32-bit in a 32-bit build without
// _TIME_BITS=64, and the 64-bit one that such a build calls with it.
//
// <ctime> stays out: with _TIME_BITS=64 it renames time() to that entry.
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

std::int64_t fake_now() {
    const char* seconds = std::getenv("PELKAR_FAKE_CLOCK");
    return seconds != nullptr ? std::strtoll(seconds, nullptr, 10) : 0;
}

}  // namespace

extern "C" {

// time_t is long on every glibc target that has time() with it. A time that a
// 32-bit long cannot hold fails with EOVERFLOW, as glibc's own time() does.
[[gnu::visibility("default")]] long time(long* out) {
    const std::int64_t now = fake_now();
    if (now != static_cast<long>(now)) {
        errno = EOVERFLOW;
        return -1;
    }
    if (out != nullptr) *out = static_cast<long>(now);
    return static_cast<long>(now);
}

// glibc's 64-bit time(), by its symbol name.
[[gnu::visibility("default")]] std::int64_t time_64_bits(std::int64_t* out) __asm__(
    "__time"
    "64");
std::int64_t time_64_bits(std::int64_t* out) {
    const std::int64_t now = fake_now();
    if (out != nullptr) *out = now;
    return now;
}
}
