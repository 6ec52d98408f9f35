/* The operator kernel's codes and what it leaves per tile, as every back end
   reads them. This file is C++, GLSL and OpenCL C at once.

   Elements are compared as ordered keys: unsigned integers whose unsigned
   order is the elements' order. An unsigned element is its own key, a
   signed one has its sign bit flipped, and a float or double's bits in
   sign-magnitude order become two's-complement order (a negative one
   inverted, a positive one with its sign bit set), so -0.0 orders just below
   +0.0. Every NaN becomes the key that wins (0 for min, all ones for max),
   whatever its payload: the host reads a winning key in the NaN range back
   as the one quiet NaN. Device arithmetic is integers only, a 64-bit key or
   sum a pair of 32-bit words where the device language has no 64-bit type.

   A tile leaves four words: the key or sum (low word, then high word; high
   is 0 for 32-bit keys and sums), the index of its first element of that
   key within the launch (kNone where the tile read no element), and 0. */
#ifndef PELKAR_OPERATOR_LAYOUT_H
#define PELKAR_OPERATOR_LAYOUT_H

/* ELEMENT: what the kernel reads. */
#define PELKAR_ELEMENT_U32 0
#define PELKAR_ELEMENT_I32 1
#define PELKAR_ELEMENT_F32 2
#define PELKAR_ELEMENT_U64 3
#define PELKAR_ELEMENT_I64 4
#define PELKAR_ELEMENT_F64 5

/* OPERATION: what it does with the elements. MIN and MAX leave the winning
   key and its first index; SUM adds modulo 2^bits of the element; WIDENED_SUM
   adds 32-bit elements (sign-extended for I32) into 64 bits. */
#define PELKAR_OPERATION_MIN 0
#define PELKAR_OPERATION_MAX 1
#define PELKAR_OPERATION_SUM 2
#define PELKAR_OPERATION_WIDENED_SUM 3

#define PELKAR_OPERATOR_TILE_WORDS 4
#define PELKAR_OPERATOR_NO_INDEX 0xFFFFFFFFu

#endif
