// The tile-shared tree of both reduction kernels (reduce_kernel.comp and
// fill_kernel.comp): tile_shared, the tile barrier, the race-checking variant
// of both, and the tree that turns each thread's sum into its tile's. The
// including kernel defines B and declares params and buffer1
// (reduce_bindings.glsl) first.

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

#if CHECKED
#define SHARED_READ(entry) checked_read(entry)
#define SHARED_WRITE(entry, value) checked_write(entry, value)
#else
#define SHARED_READ(entry) tile_shared[entry]
#define SHARED_WRITE(entry, value) tile_shared[entry] = (value)
#endif

// One tree step of distance s: entry l takes in entry l + s.
#if CHECKED
#define TREE_STEP(s) \
    if (l < (s)) checked_write(l, checked_read(l) + checked_read(l + (s)));
#else
#define TREE_STEP(s) \
    if (l < (s)) tile_shared[l] += tile_shared[l + (s)];
#endif
#endif

// Each tile begins with an empty access log in the checked variant.
void tile_tree_start(uint l) {
#if CHECKED && B > 1
    access_log[l] = 0u;
    memoryBarrierShared();
    barrier();
#endif
}

// The tile's sum from each thread's, written by thread 0 to its tile's entry
// of binding 1: the store to tile_shared, then the tree's steps, each after a
// barrier.
void tile_tree(uint sum, uint l, uint t) {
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
