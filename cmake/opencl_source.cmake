# One OpenCL C source embedded as text for the OpenCL back end, which builds
# it per device at run time: the program never reads a kernel file.
#
#   pelkar_opencl_source(<file.cl> OUTPUT <file.inc> NAME <variable>
#                        [PREPEND <header> ...])
#
# writes `constexpr std::string_view <variable> = R"pelkar_cl(...)pelkar_cl";`
# to OUTPUT when CMake runs, and again whenever the source changes. Each
# PREPEND file (a header the source shares with the host, such as a layout
# written in the common subset of C++ and OpenCL C) goes before it, since a
# program built from one string has no include path.
function(pelkar_opencl_source source)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT;NAME" "PREPEND")
  set(text "")
  foreach(file IN LISTS arg_PREPEND ITEMS "${source}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    file(READ "${file}" part)
    string(APPEND text "${part}")
  endforeach()
  if(text MATCHES "\\)pelkar_cl\"")
    message(FATAL_ERROR "${source} holds the raw string's delimiter")
  endif()
  file(CONFIGURE OUTPUT "${arg_OUTPUT}"
       CONTENT "constexpr std::string_view ${arg_NAME} = R\"pelkar_cl(@text@)pelkar_cl\";\n" @ONLY)
endfunction()
