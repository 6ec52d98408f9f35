// reduce() on the host emulation makes no heap allocation: the program's
// timed loop must hold its passes and nothing else. A binary of its own,
// since it replaces the global operator new to count.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <pelkar/accel.hpp>
#include <pelkar/reducer.hpp>
#include "tests/test_data.hpp"

namespace {

// Counts heap requests made while a Reducer works: the replaced operator new forms all go through
// allocate, which adds to a shared tally only while the counting flag is set. The test prepares
// data, expected sums and result storage first, runs one reduce as a warm-up, and raises the flag
// just around the measured passes. Flag and tally are atomic because OpenMP workers may allocate
// at the same time as the caller.
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};

// Returns null on failure and leaves it to the caller to throw or to pass the null on.
void* allocate(std::size_t size, std::size_t alignment = alignof(std::max_align_t)) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which the throwing forms would take for exhausted memory.
    if (size == 0) size = 1;
    // aligned_alloc is given a size rounded up to a multiple of the alignment: 100 bytes at
    // alignment 64 become 128.
    void* p = alignment <= alignof(std::max_align_t)
                  ? std::malloc(size)
                  : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    return p;
}

}  // namespace

// GCC sees free() on what operator new returned; here both are ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
// Forwards to the single-object form, so an array request is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = allocate(size, static_cast<std::size_t>(alignment))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
// The nothrow forms hand back allocate's null instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
// Memory from malloc and from aligned_alloc is both released by free, so every delete form can
// ignore size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// The driver's loop: a fresh view of the array on every pass; each sum checked.
TEST(ReduceAllocations, NoneOnceTheFirstReduceHasRun) {
    const pelkar::accelerator_view host = pelkar::accelerator("host").get_default_view();
    const auto values = pelkar_test::random_values((1u << 20) + 7, 5);
    pelkar::array data(static_cast<int>(values.size()), values, host);
    const std::uint32_t sizes[] = {1, 2, 1000, 1025, 1u << 16, (1u << 16) + 3, 1u << 20, (1u << 20) + 7};
    std::vector<std::uint32_t> expected;
    // Computed before counting starts, since push_back allocates.
    for (std::uint32_t n : sizes) expected.push_back(pelkar_test::plain_sum(std::span(values).first(n)));
    for (const int team : {2, omp_get_num_procs()}) {
        omp_set_num_threads(team);
        pelkar::Reducer reducer(host);
        // The uncounted first pass: one element is enough, and the larger sizes after it must
        // still allocate nothing.
        EXPECT_EQ(reducer.reduce(pelkar::array_view<std::uint32_t>(data).section(0, 1)), values[0]);

        std::vector<std::uint32_t> sums(std::size(sizes));
        // Drops what the previous team size counted; sums already has its storage by now.
        allocations = 0;
        counting = true;
        for (int pass = 0; pass < 3; ++pass)
            for (std::size_t k = 0; k < std::size(sizes); ++k)
                sums[k] =
                    reducer.reduce(pelkar::array_view<std::uint32_t>(data).section(0, static_cast<int>(sizes[k])));
        // Cleared before the checks, whose own allocations must not count.
        counting = false;
        EXPECT_EQ(allocations.load(), 0) << "team of " << team;
        EXPECT_EQ(sums, expected) << "team of " << team;
    }
}

}  // namespace
