#version 450
#extension GL_GOOGLE_include_directive : require
// reduce_kernel: one launch turns n elements of binding 0 into tile_count
// partial sums in binding 1, one per workgroup.
//
// Compiled once per instance with -D TILE_SIZE=<B> -D POW2=<0|1> (see
// CMakeLists.txt beside it), so that B, 2B and every tree step are constants and
// the tree below unrolls with no run-time test of B.

#ifndef TILE_SIZE
#error "TILE_SIZE must be defined"
#endif
#ifndef POW2
#error "POW2 must be defined"
#endif

// CHECKED=1 builds the race-checking variant that only the tests run (see
// access_log below); DROP_BARRIER=<s> then leaves out the tree's barrier after
// the step of distance s (s = B: the one after each thread's store), so that
// the tests can show that a missing barrier is reported.
#ifndef CHECKED
#define CHECKED 0
#endif
#ifndef DROP_BARRIER
#define DROP_BARRIER 0
#endif
#if DROP_BARRIER && !CHECKED
#error "DROP_BARRIER is for the checked variant only"
#endif

#include <pelkar/vulkan_kernel.glsl>

#define B TILE_SIZE

layout(local_size_x = B, local_size_y = 1, local_size_z = 1) in;

// Mirrors pelkar::ReduceParams (reduction/reduce_params.hpp).
layout(push_constant, std430) uniform ReduceParams {
    uint input_position;
    uint output_position;
    uint n;
    uint tile_count;
} params;

layout(set = PELKAR_VULKAN_DESCRIPTOR_SET, binding = PELKAR_VULKAN_BINDING_0, std430) buffer Buffer0 { uint words[]; } buffer0;
layout(set = PELKAR_VULKAN_DESCRIPTOR_SET, binding = PELKAR_VULKAN_BINDING_1, std430) buffer Buffer1 { uint words[]; } buffer1;

// A thread whose loop ran fewer iterations than n asks for marks the launch
// unfinished (pelkar_launch_unfinished): Mesa's llvmpipe silently ends a
// shader's loops once they have run 65,535 iterations in all (one count for
// all loops, so splitting the loop does not help), which a launch with few
// threads on a large n exceeds; the back end then fails the launch instead of
// handing back a partial sum.

#if B > 1
shared uint tile_shared[B];

#if CHECKED
// The checked variant records every access to tile_shared per barrier
// interval, one word per entry: which thread wrote it and which read it since
// the last barrier, and whether any thread wrote it since the tile began.
// Each access updates its entry's word by compare-and-swap, so the accesses
// to one entry fall in one order and a conflict between two threads is found
// whichever of them the driver runs first. Conflicts are counted in binding 1
// just past the tile sums: their number at output_position + tile_count, the
// first one found in the word after it.
shared uint access_log[B];

const uint kThreadBits = 0x3FFu;  // a thread as its index + 1; 0: none
const uint kReaderShift = 10u;
const uint kManyReaders = 0x3FFu;
const uint kWrittenInTile = 1u << 20;

// Conflict kinds, in bits 30-31 of a conflict's word; bits 20-29 hold the
// thread (index), bits 10-19 the other thread (index + 1; kManyReaders when
// several read), bits 0-9 the entry (kThreadBits: beyond the tile).
const uint kReadAfterWrite = 0u;    // reads an entry another thread wrote
const uint kWriteAfterRead = 1u;    // writes an entry another thread read
const uint kWriteAfterWrite = 2u;   // writes an entry another thread wrote
const uint kUnwritten = 3u;         // reads an entry no thread wrote, or one beyond the tile

void report_conflict(uint kind, uint other, uint entry) {
    const uint at = params.output_position + params.tile_count;
    const uint word = (kind << 30) | (gl_LocalInvocationID.x << 20) | (other << 10) | min(entry, kThreadBits);
    atomicAdd(buffer1.words[at], 1u);
    atomicCompSwap(buffer1.words[at + 1u], 0u, word);
}

uint checked_read(uint entry) {
    if (entry >= B) {
        report_conflict(kUnwritten, 0u, entry);
        return 0u;
    }
    const uint me = gl_LocalInvocationID.x + 1u;
    uint seen = atomicOr(access_log[entry], 0u);
    for (;;) {
        const uint writer = seen & kThreadBits;
        const uint reader = (seen >> kReaderShift) & kThreadBits;
        const uint readers = reader == 0u || reader == me ? me : kManyReaders;
        const uint next = (seen & ~(kThreadBits << kReaderShift)) | (readers << kReaderShift);
        const uint was = atomicCompSwap(access_log[entry], seen, next);
        if (was == seen) {
            if (writer != 0u && writer != me)
                report_conflict(kReadAfterWrite, writer, entry);
            else if ((seen & kWrittenInTile) == 0u)
                report_conflict(kUnwritten, 0u, entry);
            break;
        }
        seen = was;
    }
    return tile_shared[entry];
}

void checked_write(uint entry, uint value) {
    if (entry >= B) {
        report_conflict(kUnwritten, 0u, entry);
        return;
    }
    const uint me = gl_LocalInvocationID.x + 1u;
    uint seen = atomicOr(access_log[entry], 0u);
    for (;;) {
        const uint writer = seen & kThreadBits;
        const uint reader = (seen >> kReaderShift) & kThreadBits;
        const uint was = atomicCompSwap(access_log[entry], seen, (seen & ~kThreadBits) | me | kWrittenInTile);
        if (was == seen) {
            if (writer != 0u && writer != me)
                report_conflict(kWriteAfterWrite, writer, entry);
            else if (reader != 0u && reader != me)
                report_conflict(kWriteAfterRead, reader, entry);
            break;
        }
        seen = was;
    }
    tile_shared[entry] = value;
}
#endif

// A full workgroup barrier that also orders this workgroup's shared and buffer
// writes before everything after it.
void tile_barrier() {
    memoryBarrierShared();
    memoryBarrierBuffer();
    barrier();
#if CHECKED
    // A new interval: each thread forgets who touched its own entry.
    atomicAnd(access_log[gl_LocalInvocationID.x], kWrittenInTile);
    memoryBarrierShared();
    barrier();
#endif
}

// One tree step of distance s: entry l takes in entry l + s.
#if CHECKED
#define TREE_STEP(s) \
    if (l < (s)) checked_write(l, checked_read(l) + checked_read(l + (s)));
#else
#define TREE_STEP(s) \
    if (l < (s)) tile_shared[l] += tile_shared[l + (s)];
#endif
#endif

void main() {
    const uint t = gl_WorkGroupID.x;
    const uint l = gl_LocalInvocationID.x;
    const uint n = params.n;
    const uint step = 2u * B * params.tile_count;
    const uint in0 = params.input_position;
#if CHECKED && B > 1
    access_log[l] = 0u;
    memoryBarrierShared();
    barrier();
#endif

    uint sum = 0u;
    const uint first = t * (2u * B) + l;
    uint i = first;
    uint iterations = 0u;
    while (i < n) {
#if POW2
        sum += buffer0.words[in0 + i] + buffer0.words[in0 + i + B];
#else
        sum += buffer0.words[in0 + i];
        if (i + B < n) sum += buffer0.words[in0 + i + B];
#endif
        i += step;
        ++iterations;
    }
    // Counted against the closed form: a test of i < n here would be folded
    // away by compilers that know how the loop exits.
    const uint expected = first < n ? (n - first - 1u) / step + 1u : 0u;
    if (iterations != expected) pelkar_launch_unfinished();

#if B == 1
    buffer1.words[params.output_position + t] = sum;
#else
#if CHECKED
    checked_write(l, sum);
#else
    tile_shared[l] = sum;
#endif
#if DROP_BARRIER != B
    tile_barrier();
#endif
    // s = B/2 down to 2, each followed by a barrier that every thread
    // reaches; s = 1 has none, since only thread 0 takes part in it and only
    // thread 0 reads its result.
#if B > 256
    TREE_STEP(256u)
#if DROP_BARRIER != 256
    tile_barrier();
#endif
#endif
#if B > 128
    TREE_STEP(128u)
#if DROP_BARRIER != 128
    tile_barrier();
#endif
#endif
#if B > 64
    TREE_STEP(64u)
#if DROP_BARRIER != 64
    tile_barrier();
#endif
#endif
#if B > 32
    TREE_STEP(32u)
#if DROP_BARRIER != 32
    tile_barrier();
#endif
#endif
#if B > 16
    TREE_STEP(16u)
#if DROP_BARRIER != 16
    tile_barrier();
#endif
#endif
#if B > 8
    TREE_STEP(8u)
#if DROP_BARRIER != 8
    tile_barrier();
#endif
#endif
#if B > 4
    TREE_STEP(4u)
#if DROP_BARRIER != 4
    tile_barrier();
#endif
#endif
#if B > 2
    TREE_STEP(2u)
#if DROP_BARRIER != 2
    tile_barrier();
#endif
#endif
    TREE_STEP(1u)
#if CHECKED
    if (l == 0u) buffer1.words[params.output_position + t] = checked_read(0u);
#else
    if (l == 0u) buffer1.words[params.output_position + t] = tile_shared[0];
#endif
#endif
}
