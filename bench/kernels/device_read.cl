// The bench's streaming kernels for OpenCL devices, as kernels/device_read.comp
// is for Vulkan ones: a read (COPY=0) or a copy (COPY=1) of n words through
// the runtime's own launch. Built per way of reading with -D TILE_SIZE=<B>,
// -D VECTORS=<1|0> (four-word loads or single words) and -D TRIP=<k> loads in
// flight per thread per trip of its grid-stride loop. Each work-group of the
// read writes one word, its threads' sum, so that no read can be dropped.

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

// Mirrors bench::StreamParams (bench/device_streams.cpp).
typedef struct {
    uint input_position;
    uint output_position;
    uint n;
    uint tile_count;
} StreamParams;

// vload4 and vstore4 need only word alignment: a binding's offset is any word.
#if VECTORS
#define WIDTH 4u
#define ELEMENT uint4
#define LOAD(i, p) vload4((i), (p))
#define STORE(v, i, p) vstore4((v), (i), (p))
#define TOTAL(v) (((v).x + (v).y) + ((v).z + (v).w))
#else
#define WIDTH 1u
#define ELEMENT uint
#define LOAD(i, p) (p)[i]
#define STORE(v, i, p) ((p)[i] = (v))
#define TOTAL(v) (v)
#endif

__kernel __attribute__((reqd_work_group_size(TILE_SIZE, 1, 1)))
void device_stream(__global const uint* binding_0, ulong offset_0, __global uint* binding_1, ulong offset_1,
                   StreamParams params) {
    __global const uint* in = (__global const uint*)((__global const uchar*)binding_0 + offset_0) +
                              params.input_position;
    __global uint* out = (__global uint*)((__global uchar*)binding_1 + offset_1) + params.output_position;
    const uint threads = TILE_SIZE * params.tile_count;
    const uint g = get_global_id(0);
    const uint count = params.n / WIDTH;

    uint sum = 0u;
    uint k = g;
    for (const uint last = (TRIP - 1u) * threads; k + last < count; k += TRIP * threads) {
        ELEMENT e[TRIP];
        for (uint j = 0u; j < TRIP; ++j) e[j] = LOAD(k + j * threads, in);
#if COPY
        for (uint j = 0u; j < TRIP; ++j) STORE(e[j], k + j * threads, out);
#else
        for (uint j = 0u; j < TRIP; ++j) sum += TOTAL(e[j]);
#endif
    }
    for (; k < count; k += threads) {
#if COPY
        STORE(LOAD(k, in), k, out);
#else
        sum += TOTAL(LOAD(k, in));
#endif
    }

    // The words past the last whole vector.
    const uint i = count * WIDTH + g;
    if (i < params.n) {
#if COPY
        out[i] = in[i];
#else
        sum += in[i];
#endif
    }

#if !COPY
    __local uint tile_sum;
    if (get_local_id(0) == 0u) tile_sum = 0u;
    barrier(CLK_LOCAL_MEM_FENCE);
    atomic_add(&tile_sum, sum);
    barrier(CLK_LOCAL_MEM_FENCE);
    if (get_local_id(0) == 0u) out[get_group_id(0)] = tile_sum;
#endif
}
