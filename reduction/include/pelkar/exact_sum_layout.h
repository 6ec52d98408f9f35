/* The exact sum's accumulator as every back end writes it. This file is C++,
   GLSL and OpenCL C at once, so the host, the shaders and the OpenCL kernels
   read one definition.

   A float or double element is an integer times a power of two: its
   significand m (the hidden bit included) at bit p = max(E, 1) - 1 of a
   fixed-point number whose unit is the smallest denormal (2^-149, 2^-1074).
   The accumulator holds that number in limbs of 32 bits, each kept as a
   signed 64-bit count so that many elements can be added before any carry
   has to move: limb j weighs 2^(32 j) units. Enough limbs hold the largest
   finite value times 2^32 elements.

   One launch leaves, per tile, every limb as two words (low, then high) and
   one word of flags, then one unused word. */
#ifndef PELKAR_EXACT_SUM_LAYOUT_H
#define PELKAR_EXACT_SUM_LAYOUT_H

/* Significand bits at p in [0, 253] span at most two limbs: bits up to 277. */
#define PELKAR_EXACT_FLOAT_LIMBS 9
/* Significand bits at p in [0, 2045] span at most three limbs: bits up to 2098. */
#define PELKAR_EXACT_DOUBLE_LIMBS 67

/* What no limb can say. */
#define PELKAR_EXACT_FLAG_NAN 1u
#define PELKAR_EXACT_FLAG_POSITIVE_INFINITY 2u
#define PELKAR_EXACT_FLAG_NEGATIVE_INFINITY 4u
/* A zero sum is -0.0 when some element was -0.0 and none was anything else. */
#define PELKAR_EXACT_FLAG_NEGATIVE_ZERO 8u
#define PELKAR_EXACT_FLAG_NOT_NEGATIVE_ZERO 16u

#define PELKAR_EXACT_TILE_WORDS(limbs) (2 * (limbs) + 2)

#endif
