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
#if TRIP != 1 && TRIP != 4
#error "TRIP is 1 or 4"
#endif

// Mirrors bench::StreamParams (bench/device_streams.cpp).
typedef struct {
    uint input_position;
    uint output_position;
    uint n;
    uint tile_count;
} StreamParams;

// A view whose first word lies on a 16-byte boundary is read as the fill
// kernel reads (reduction/opencl/fill_kernel.cl), through a uint4 pointer,
// which PoCL compiles to aligned vector loads; vload4 and vstore4, which need
// only word alignment, take any other (a binding's offset is any word).
#if VECTORS
#define WIDTH 4u
#define ELEMENT uint4
#define ALIGNED_LOAD(i, p) (((__global const uint4*)(p))[i])
#define ANY_LOAD(i, p) vload4((i), (p))
#define STORE(v, i, p) vstore4((v), (i), (p))
#define TOTAL(v) (((v).x + (v).y) + ((v).z + (v).w))
#else
#define WIDTH 1u
#define ELEMENT uint
#define ALIGNED_LOAD(i, p) (p)[i]
#define ANY_LOAD(i, p) (p)[i]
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
    const bool aligned = ((offset_0 / 4u + params.input_position) & 3u) == 0u;

    // A trip's loads are added as whole elements into one accumulator, its
    // lanes added once at the end: no more additions per load than any engine
    // kernel makes, so that the read costs the memory and not its sums. The
    // loops are written once for each kind of load, so that no load tests
    // the alignment.
    ELEMENT lanes = (ELEMENT)(0u);
    uint k = g;
// Named loads, as the fill kernel makes them, not an array filled by a loop.
#if COPY && TRIP == 4
#define TRIP_BODY(LOAD)                                                                                \
    {                                                                                                  \
        const ELEMENT a = LOAD(k, in), b = LOAD(k + threads, in), c = LOAD(k + 2u * threads, in),      \
                      d = LOAD(k + 3u * threads, in);                                                  \
        STORE(a, k, out), STORE(b, k + threads, out), STORE(c, k + 2u * threads, out);                 \
        STORE(d, k + 3u * threads, out);                                                               \
    }
#elif COPY
#define TRIP_BODY(LOAD) STORE(LOAD(k, in), k, out);
#elif TRIP == 4
#define TRIP_BODY(LOAD) \
    lanes += (LOAD(k, in) + LOAD(k + threads, in)) + (LOAD(k + 2u * threads, in) + LOAD(k + 3u * threads, in));
#else
#define TRIP_BODY(LOAD) lanes += LOAD(k, in);
#endif
#if COPY
#define REST_BODY(LOAD) STORE(LOAD(k, in), k, out);
#else
#define REST_BODY(LOAD) lanes += LOAD(k, in);
#endif
#define STREAM(LOAD)                                                                          \
    for (const uint last = (TRIP - 1u) * threads; k + last < count; k += TRIP * threads) \
        TRIP_BODY(LOAD)                                                                       \
    for (; k < count; k += threads) REST_BODY(LOAD)
    if (aligned) {
        STREAM(ALIGNED_LOAD)
    } else {
        STREAM(ANY_LOAD)
    }
    uint sum = TOTAL(lanes);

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
    // Each work-item's sum through local memory, added up by work-item 0: an
    // atomic in the loads' region kept PoCL from running the work-items'
    // loads as vectors (0.96 ms at 2^24 against the fill kernel's 0.72).
    __local uint tile_sum;
    if (get_local_id(0) == 0u) tile_sum = 0u;
    barrier(CLK_LOCAL_MEM_FENCE);
    atomic_add(&tile_sum, sum);
    barrier(CLK_LOCAL_MEM_FENCE);
    if (get_local_id(0) == 0u) out[get_group_id(0)] = tile_sum;
#endif
}
