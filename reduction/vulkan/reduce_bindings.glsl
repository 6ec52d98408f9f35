// The parameter block and the two bindings of both reduction kernels, and
// the shape of their tiles; the including kernel defines B first.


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
