#version 450
// A kernel whose workgroup the tests choose: LOCAL_SIZE invocations, or with
// SIZE_FROM_CONSTANT as many as specialisation constant 0 says; SHARED_WORDS
// words of shared memory; SUBGROUP_ADD or SUBGROUP_ELECT to use subgroup
// arithmetic or only basic subgroup operations; INT64_ADD or FLOAT64_ADD to
// use 64-bit integer or double arithmetic.

#ifdef SIZE_FROM_CONSTANT
layout(local_size_x_id = 0) in;
#else
layout(local_size_x = LOCAL_SIZE) in;
#endif

#if defined(SUBGROUP_ADD)
#extension GL_KHR_shader_subgroup_arithmetic : require
#elif defined(SUBGROUP_ELECT)
#extension GL_KHR_shader_subgroup_basic : require
#elif defined(INT64_ADD)
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#endif

layout(set = 0, binding = 0, std430) buffer Words { uint words[]; };

shared uint tile[SHARED_WORDS];

void main() {
    tile[gl_LocalInvocationIndex % SHARED_WORDS] = gl_LocalInvocationIndex;
    barrier();
    uint value = tile[(gl_LocalInvocationIndex + 1) % SHARED_WORDS];
#if defined(SUBGROUP_ADD)
    value = subgroupAdd(value);
#elif defined(SUBGROUP_ELECT)
    if (subgroupElect()) value += 1u;
#elif defined(INT64_ADD)
    value = uint(uint64_t(value) * 0x100000001ul >> 16);
#elif defined(FLOAT64_ADD)
    value = uint(double(value) * 0.5lf);
#endif
    words[gl_GlobalInvocationID.x] = value;
}
