# One SPIR-V image of a compute shader for the Vulkan back end, built into the
# build tree and embedded as data: the program never reads a shader file.
#
#   pelkar_spirv_image(<name> SOURCE <file.comp> DIR <folder> DEFINES -DX=1 ...
#                      [INCLUDES <file>...] [INCLUDE_DIRS <folder>...] COMMENT <text>
#                      WORDS <list var> ARRAYS <text var>)
#
# glslc compiles SOURCE with DEFINES (the shader may include the back end's
# kernel interface, <pelkar/vulkan_kernel.glsl>, and headers of the folders
# INCLUDE_DIRS names; INCLUDES names the files it includes, which it is
# rebuilt after), spirv-val checks the binary
# image, and glslc's -mfmt=num writes the same image as the comma-separated
# words of a C array initialiser, <DIR>/<name>.inc. That file is appended to
# the list WORDS (for a target to depend on), and the array's declaration,
# `constexpr std::uint32_t <name>[]`, to the text ARRAYS, for a generated
# file in DIR's parent folder to include.
find_program(PELKAR_GLSLC glslc REQUIRED)
find_program(PELKAR_SPIRV_VAL spirv-val REQUIRED)

set(pelkar_vulkan_face "${PROJECT_SOURCE_DIR}/accel/vulkan/include")
set(pelkar_glslc_flags -fshader-stage=compute --target-env=vulkan1.1 -O -Werror -I "${pelkar_vulkan_face}")
set(pelkar_vulkan_face_includes
    "${pelkar_vulkan_face}/pelkar/vulkan_kernel.glsl" "${pelkar_vulkan_face}/pelkar/vulkan_kernel_layout.h")

function(pelkar_spirv_image name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SOURCE;DIR;COMMENT;WORDS;ARRAYS" "DEFINES;INCLUDES;INCLUDE_DIRS")
  set(stem "${arg_DIR}/${name}")
  set(includes "")
  foreach(folder IN LISTS arg_INCLUDE_DIRS)
    list(APPEND includes -I "${folder}")
  endforeach()
  add_custom_command(
    OUTPUT "${stem}.inc"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${arg_DIR}"
    COMMAND "${PELKAR_GLSLC}" ${pelkar_glslc_flags} ${includes} ${arg_DEFINES} -o "${stem}.spv" "${arg_SOURCE}"
    COMMAND "${PELKAR_SPIRV_VAL}" --target-env vulkan1.1 "${stem}.spv"
    COMMAND "${PELKAR_GLSLC}" ${pelkar_glslc_flags} ${includes} ${arg_DEFINES} -mfmt=num -o "${stem}.inc" "${arg_SOURCE}"
    MAIN_DEPENDENCY "${arg_SOURCE}"
    DEPENDS ${pelkar_vulkan_face_includes} ${arg_INCLUDES}
    COMMENT "${arg_COMMENT} -> SPIR-V"
    VERBATIM)
  get_filename_component(folder "${arg_DIR}" NAME)
  set(${arg_WORDS} ${${arg_WORDS}} "${stem}.inc" PARENT_SCOPE)
  set(${arg_ARRAYS} "${${arg_ARRAYS}}constexpr std::uint32_t ${name}[] = {\n#include \"${folder}/${name}.inc\"\n};\n"
      PARENT_SCOPE)
endfunction()
