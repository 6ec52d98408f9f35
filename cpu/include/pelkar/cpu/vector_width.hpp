// How host loops get the processor's vector width: the one place that knows
// the targets. The host emulation's kernels, the driver's host pass and the
// benchmark's references all take it from here.
//
// - x86 (64- and 32-bit): the baseline stops at SSE2, so a hot loop is built
//   once more for AVX2 and the processor chooses at run time; no -march flag,
//   so that the program still runs on any x86.
// - aarch64: NEON is the baseline; plain loops vectorise with no attribute.
// - anything else: plain C++.
#pragma once

// MSVC keeps __cplusplus at 199711L unless /Zc:__cplusplus; _MSVC_LANG is its real value.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "pelkar needs C++20: compile with -std=c++20 (MSVC: /std:c++20) or later"
#endif

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#define PELKAR_HAS_AVX2_BUILD 1
#endif

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELKAR_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define PELKAR_THREAD_SANITIZER 1
#endif

// Leads the attribute list of a function built once per vector width and
// chosen by an ifunc when the program loads: [[PELKAR_VECTOR_CLONES gnu::noinline]].
// ThreadSanitizer crashes in an ifunc resolver (it runs before TSan starts),
// so that build keeps only the baseline; so does clang, which refuses
// target_clones beside the noinline that every such function asks for
// (clang 14: "cannot be combined with attribute 'noinline'"), and with it
// clang-tidy.
#if defined(PELKAR_HAS_AVX2_BUILD) && !defined(PELKAR_THREAD_SANITIZER) && !defined(__clang__)
#define PELKAR_VECTOR_CLONES gnu::target_clones("avx2", "default"),
#else
#define PELKAR_VECTOR_CLONES
#endif

#if defined(PELKAR_HAS_AVX2_BUILD)
#define PELKAR_TARGET_AVX2 gnu::target("avx2"),
#else
#define PELKAR_TARGET_AVX2
#endif

namespace pelkar::cpu {

enum class VectorPath { wide, baseline };

// What a path is on this target: "avx2" or "default" on x86, "neon" on
// aarch64 (its only path), "plain" elsewhere.
constexpr const char* name_of(VectorPath path) {
#if defined(PELKAR_HAS_AVX2_BUILD)
    return path == VectorPath::wide ? "avx2" : "default";
#elif defined(__aarch64__)
    return (void)path, "neon";
#else
    return (void)path, "plain";
#endif
}

// The widest path this processor runs.
inline VectorPath widest_path() {
#if defined(PELKAR_HAS_AVX2_BUILD)
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    return has_avx2 ? VectorPath::wide : VectorPath::baseline;
#else
    return VectorPath::baseline;
#endif
}

// The path that with_vector_path() last ran, for tests that must know which
// code really ran (under an emulated processor without AVX2, say).
inline std::atomic<VectorPath> last_path_run{VectorPath::baseline};

namespace vector_detail {
inline void note(VectorPath path) {
    // Read first: the workers of a team all note the same path, and a store
    // on every launch would pass the cache line round the team.
    if (last_path_run.load(std::memory_order_relaxed) != path) last_path_run.store(path, std::memory_order_relaxed);
}
// The body is always_inline, so it is compiled here, for this function's target.
template <typename Body>
[[PELKAR_TARGET_AVX2 gnu::noinline]] void run_wide(Body& body) {
    note(VectorPath::wide);
    body();
}
template <typename Body>
[[gnu::noinline]] void run_baseline(Body& body) {
    note(VectorPath::baseline);
    body();
}
}  // namespace vector_detail

// Runs `body`, which must be always_inline (a lambda marked
// __attribute__((always_inline))), compiled for `path`.
template <typename Body>
void with_vector_path(VectorPath path, Body&& body) {
#if defined(PELKAR_HAS_AVX2_BUILD)
    if (path == VectorPath::wide) return vector_detail::run_wide(body);
#endif
    (void)path;
    vector_detail::run_baseline(body);
}

}  // namespace pelkar::cpu
