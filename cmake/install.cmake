# Install rules and the exported package: find_package(pelkar CONFIG) gives
# another project pelkar::engine, the same target that add_subdirectory and
# FetchContent give it.
#
# Consumers include <pelkar/accel.hpp> and <pelkar/reducer.hpp>, so the
# public headers keep their folders under include/pelkar/. Only the headers a
# consumer's code reaches are installed; the back-end interface
# (accel/back_end/) and the back ends' own code stay in the source tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# A parent project that pulls pelkar in as a subproject usually ships its own
# programs, not pelkar's; it can still turn this on.
option(PELKAR_INSTALL "Install pelkar's programs, engine and CMake package" ${PROJECT_IS_TOP_LEVEL})

# The runtime's and the engine's faces, each folder whole: a header added
# there is public, and installed (exact_sum.hpp was missed from a hand list).
file(GLOB_RECURSE pelkar_faces CONFIGURE_DEPENDS LIST_DIRECTORIES false
     "${PROJECT_SOURCE_DIR}/accel/include/*" "${PROJECT_SOURCE_DIR}/reduction/include/*")
target_sources(pelkar_engine PUBLIC
  FILE_SET HEADERS
  BASE_DIRS "${PROJECT_SOURCE_DIR}/accel/include" "${PROJECT_SOURCE_DIR}/reduction/include"
  FILES ${pelkar_faces})
# Each back end's kernel interface, for authors of kernels of their own: the
# whole of accel/<name>/include/ of every back end in the list; and the one
# header of cpu/ that the host's interface needs.
target_sources(pelkar_engine PUBLIC
  FILE_SET back_end_faces TYPE HEADERS
  BASE_DIRS "${PROJECT_SOURCE_DIR}/cpu/include"
  FILES cpu/include/pelkar/cpu/vector_width.hpp)
foreach(name IN LISTS PELKAR_BACK_ENDS)
  set(face "${PROJECT_SOURCE_DIR}/accel/${name}/include")
  file(GLOB_RECURSE face_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${face}/*")
  if(NOT face_files)
    message(FATAL_ERROR "The ${name} back end has no kernel interface in accel/${name}/include/")
  endif()
  target_sources(pelkar_engine PUBLIC FILE_SET back_end_faces TYPE HEADERS BASE_DIRS "${face}" FILES ${face_files})
endforeach()
set_target_properties(pelkar_engine PROPERTIES EXPORT_NAME engine)

if(PELKAR_INSTALL)
  set(pelkar_include_dir "${CMAKE_INSTALL_INCLUDEDIR}")
  set(pelkar_package_dir "${CMAKE_INSTALL_LIBDIR}/cmake/pelkar")

  install(TARGETS pelkar_engine EXPORT pelkar-targets
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    FILE_SET HEADERS DESTINATION "${pelkar_include_dir}"
    FILE_SET back_end_faces DESTINATION "${pelkar_include_dir}"
    INCLUDES DESTINATION "${pelkar_include_dir}")
  # The program that lists a back end's devices for the engine, where the
  # engine looks for it (accel/separate_process.cpp): a consumer's program
  # finds it by the prefix, pelkar's own beside them.
  install(TARGETS pelkar_lister RUNTIME DESTINATION "${PELKAR_LISTER_FOLDER}")
  install(EXPORT pelkar-targets
    NAMESPACE pelkar::
    FILE pelkar-targets.cmake
    DESTINATION "${pelkar_package_dir}")

  configure_package_config_file(
    "${CMAKE_CURRENT_LIST_DIR}/pelkar-config.cmake.in"
    "${PROJECT_BINARY_DIR}/pelkar-config.cmake"
    INSTALL_DESTINATION "${pelkar_package_dir}")
  # Before 1.0 a minor release may change the interface. The version file also
  # refuses a consumer whose pointer size differs from the build's, so a 32-bit
  # project cannot pick up the 64-bit engine.
  write_basic_package_version_file(
    "${PROJECT_BINARY_DIR}/pelkar-config-version.cmake"
    COMPATIBILITY SameMinorVersion)
  install(FILES
    "${PROJECT_BINARY_DIR}/pelkar-config.cmake"
    "${PROJECT_BINARY_DIR}/pelkar-config-version.cmake"
    DESTINATION "${pelkar_package_dir}")

  # The same engine for pkg-config, in <libdir>/pkgconfig beside the CMake package.
  file(RELATIVE_PATH pelkar_pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/pelkar.pc.in" "${PROJECT_BINARY_DIR}/pelkar.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/pelkar.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
