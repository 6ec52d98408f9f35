#version 450
// A kernel whose workgroup the tests choose: LOCAL_SIZE invocations, or with
// SIZE_FROM_CONSTANT as many as specialisation constant 0 says; SHARED_WORDS
// words of shared memory.

#ifdef SIZE_FROM_CONSTANT
layout(local_size_x_id = 0) in;
#else
layout(local_size_x = LOCAL_SIZE) in;
#endif

layout(set = 0, binding = 0, std430) buffer Words { uint words[]; };

shared uint tile[SHARED_WORDS];

void main() {
    tile[gl_LocalInvocationIndex % SHARED_WORDS] = gl_LocalInvocationIndex;
    barrier();
    words[gl_GlobalInvocationID.x] = tile[(gl_LocalInvocationIndex + 1) % SHARED_WORDS];
}
