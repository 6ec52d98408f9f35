#version 450
#extension GL_GOOGLE_include_directive : require
// The bench's streaming kernels: what a device gives any kernel that reads
// (COPY=0) or reads and writes (COPY=1) its memory, through the same launch
// as the engine's kernels. One image per way of reading, fixed at build time:
// -D TILE_SIZE=<B>, -D VECTORS=<1|0> (four-word vectors or single words), and
// -D TRIP=<k> loads in flight per thread per trip of its grid-stride loop.
// The read kernel's workgroups each write one word, their threads' sum, so
// that no read can be dropped and the bench can check the whole sum.

#ifndef TILE_SIZE
#error "TILE_SIZE must be defined"
#endif
#ifndef VECTORS
#error "VECTORS must be defined"
#endif
#ifndef TRIP
#error "TRIP must be defined"
#endif
#ifndef COPY
#define COPY 0
#endif
#if TRIP != 1 && TRIP != 4
#error "TRIP is 1 or 4"
#endif

#include <pelkar/vulkan_kernel.glsl>

layout(local_size_x = TILE_SIZE, local_size_y = 1, local_size_z = 1) in;

// Mirrors bench::StreamParams (bench/device_streams.cpp). The positions of
// both views are multiples of four words, which the bench checks.
layout(push_constant, std430) uniform StreamParams {
    uint input_position;
    uint output_position;
    uint n;
    uint tile_count;
} params;

#if VECTORS
#define ELEMENT uvec4
#define WIDTH 4u
#else
#define ELEMENT uint
#define WIDTH 1u
#endif

layout(set = PELKAR_VULKAN_DESCRIPTOR_SET, binding = PELKAR_VULKAN_BINDING_0, std430) readonly buffer Input { ELEMENT elements[]; } input_buffer;
layout(set = PELKAR_VULKAN_DESCRIPTOR_SET, binding = PELKAR_VULKAN_BINDING_0, std430) readonly buffer InputWords { uint words[]; } input_words;
#if COPY
layout(set = PELKAR_VULKAN_DESCRIPTOR_SET, binding = PELKAR_VULKAN_BINDING_1, std430) writeonly buffer Output { ELEMENT elements[]; } output_buffer;
layout(set = PELKAR_VULKAN_DESCRIPTOR_SET, binding = PELKAR_VULKAN_BINDING_1, std430) writeonly buffer OutputWords { uint words[]; } output_words;
#else
layout(set = PELKAR_VULKAN_DESCRIPTOR_SET, binding = PELKAR_VULKAN_BINDING_1, std430) writeonly buffer Output { uint words[]; } output_words;
shared uint tile_sum;
#endif

// Loops are counted against their closed form, and a launch cut short
// (lavapipe ends any shader loop after 65,535 iterations) fails: a ceiling
// from a loop cut short would be no ceiling.

uint total(uvec4 v) { return (v.x + v.y) + (v.z + v.w); }
uint total(uint v) { return v; }

// A trip's loads are added as whole elements into one accumulator, and the
// lanes are added up once at the end: no more additions per load than any
// engine kernel makes (the fill kernel adds a trip's four vectors, then their
// lanes), so that what the read costs is the memory and not its sums.

void main() {
    const uint threads = TILE_SIZE * params.tile_count;
    const uint g = gl_WorkGroupID.x * TILE_SIZE + gl_LocalInvocationID.x;
    const uint in0 = params.input_position / WIDTH;
    const uint out0 = params.output_position / WIDTH;
    const uint count = params.n / WIDTH;
#if !COPY
    if (gl_LocalInvocationID.x == 0u) tile_sum = 0u;
    barrier();
#endif

    ELEMENT lanes = ELEMENT(0u);
    uint k = g;
    uint iterations = 0u;
    const uint last = (TRIP - 1u) * threads;
    while (k + last < count) {
        // Named loads, as the fill kernel makes them: an array of TRIP
        // elements read by a loop was slower on lavapipe (2.6 ms against the
        // fill kernel's 2.2 at 2^24), as if kept in memory.
#if TRIP == 4
        const ELEMENT a = input_buffer.elements[in0 + k];
        const ELEMENT b = input_buffer.elements[in0 + k + threads];
        const ELEMENT c = input_buffer.elements[in0 + k + 2u * threads];
        const ELEMENT d = input_buffer.elements[in0 + k + 3u * threads];
#if COPY
        output_buffer.elements[out0 + k] = a;
        output_buffer.elements[out0 + k + threads] = b;
        output_buffer.elements[out0 + k + 2u * threads] = c;
        output_buffer.elements[out0 + k + 3u * threads] = d;
#else
        lanes += (a + b) + (c + d);
#endif
#else
        const ELEMENT a = input_buffer.elements[in0 + k];
#if COPY
        output_buffer.elements[out0 + k] = a;
#else
        lanes += a;
#endif
#endif
        k += TRIP * threads;
        ++iterations;
    }
    while (k < count) {
#if COPY
        output_buffer.elements[out0 + k] = input_buffer.elements[in0 + k];
#else
        lanes += input_buffer.elements[in0 + k];
#endif
        k += threads;
        ++iterations;
    }
    const uint unrolled = g + last < count ? (count - 1u - g - last) / (TRIP * threads) + 1u : 0u;
    const uint rest_from = g + unrolled * TRIP * threads;
    const uint rest = rest_from < count ? (count - 1u - rest_from) / threads + 1u : 0u;
    if (iterations != unrolled + rest) pelkar_launch_unfinished();

    uint sum = total(lanes);
    // The words past the last whole vector.
    const uint tail = params.n - count * WIDTH;
    if (g < tail) {
        const uint i = count * WIDTH + g;
#if COPY
        output_words.words[params.output_position + i] = input_words.words[params.input_position + i];
#else
        sum += input_words.words[params.input_position + i];
#endif
    }

#if !COPY
    atomicAdd(tile_sum, sum);
    barrier();
    if (gl_LocalInvocationID.x == 0u) output_words.words[params.output_position + gl_WorkGroupID.x] = tile_sum;
#endif
}
