# The SPIR-V images of reduce_kernel, one per (tile size, family), compiled
# from reduce_kernel.comp into the build tree, checked by spirv-val and
# embedded in pelkar_engine as data: the program never reads a shader file.
#
# Each instance is its own image built with -D TILE_SIZE and -D POW2, rather
# than one image with specialisation constants: the shared array's length, the
# tree's steps and the family's comparison are then plain preprocessor
# constants, so every instance has its tree unrolled and its dead steps gone
# before any driver sees it, and no pipeline needs specialisation data.

find_program(PELKAR_GLSLC glslc REQUIRED)
find_program(PELKAR_SPIRV_VAL spirv-val REQUIRED)

# The tile sizes exist once, in kernel_instances.hpp.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/kernel_instances.hpp" pelkar_tile_sizes_line
     REGEX "kTileSizes\\{")
string(REGEX MATCH "\\{([0-9, ]+)\\}" pelkar_tile_sizes_match "${pelkar_tile_sizes_line}")
string(REPLACE "," ";" pelkar_tile_sizes "${CMAKE_MATCH_1}")
string(REPLACE " " "" pelkar_tile_sizes "${pelkar_tile_sizes}")
if(NOT pelkar_tile_sizes)
  message(FATAL_ERROR "No kTileSizes list found in kernel_instances.hpp")
endif()

set(pelkar_kernel_source "${CMAKE_CURRENT_LIST_DIR}/reduce_kernel.comp")
set(pelkar_spirv_dir "${CMAKE_CURRENT_BINARY_DIR}/spirv")
set(pelkar_spirv_images)
set(pelkar_spirv_instances)
foreach(tile_size IN LISTS pelkar_tile_sizes)
  foreach(pow2 1 0)
    set(image "${pelkar_spirv_dir}/reduce_kernel_${tile_size}_${pow2}.spv")
    add_custom_command(
      OUTPUT "${image}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${pelkar_spirv_dir}"
      COMMAND "${PELKAR_GLSLC}" -fshader-stage=compute --target-env=vulkan1.1 -O -Werror
              -DTILE_SIZE=${tile_size} -DPOW2=${pow2}
              -o "${image}" "${pelkar_kernel_source}"
      COMMAND "${PELKAR_SPIRV_VAL}" --target-env vulkan1.1 "${image}"
      MAIN_DEPENDENCY "${pelkar_kernel_source}"
      COMMENT "reduce_kernel B=${tile_size} pow2=${pow2} -> SPIR-V"
      VERBATIM)
    list(APPEND pelkar_spirv_images "${image}")
    list(APPEND pelkar_spirv_instances "${tile_size}:${pow2}")
  endforeach()
endforeach()

set(pelkar_spirv_table "${CMAKE_CURRENT_BINARY_DIR}/reduce_kernel_spirv.cpp")
string(REPLACE ";" "," pelkar_spirv_instances_arg "${pelkar_spirv_instances}")
add_custom_command(
  OUTPUT "${pelkar_spirv_table}"
  COMMAND "${CMAKE_COMMAND}"
          "-DSPIRV_DIR=${pelkar_spirv_dir}"
          "-DINSTANCES=${pelkar_spirv_instances_arg}"
          "-DOUTPUT=${pelkar_spirv_table}"
          -P "${CMAKE_CURRENT_LIST_DIR}/../cmake/embed_spirv.cmake"
  DEPENDS ${pelkar_spirv_images} "${CMAKE_CURRENT_LIST_DIR}/../cmake/embed_spirv.cmake"
  COMMENT "Embedding the reduce_kernel SPIR-V images"
  VERBATIM)
# pelkar_engine is made in another directory, where this custom command's rule
# is not attached to it: a custom target here carries the rule across.
add_custom_target(pelkar_reduce_kernel_spirv DEPENDS "${pelkar_spirv_table}")
target_sources(pelkar_engine PRIVATE "${pelkar_spirv_table}")
add_dependencies(pelkar_engine pelkar_reduce_kernel_spirv)
