# arm64 build on an x86-64 Debian machine: clang cross-compiles against
# Debian's arm64 cross packages (libstdc++-12-dev-arm64-cross,
# libc6-dev-arm64-cross, libgomp1-arm64-cross, binutils-aarch64-linux-gnu),
# which, unlike g++-aarch64-linux-gnu, install beside g++-multilib.
# The tests run under qemu's user-mode emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The cross packages' sysroot: libraries and headers come from it alone;
# programs (glslc, spirv-val) are the build machine's own.
set(pelkar_arm64_sysroot /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH "${pelkar_arm64_sysroot}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Compiling with the sysroot keeps the build machine's /usr/include and
# /usr/local/include off the search path, where a header that happens to be
# installed for x86-64 (oneTBB's, which libstdc++ takes in whenever
# __has_include finds it) would be read into arm64 code. Linking without it:
# Debian's cross libc.so names its libraries by absolute paths, which the
# linker would look for inside the sysroot.
set(CMAKE_SYSROOT_COMPILE "${pelkar_arm64_sysroot}")

# The Vulkan and OpenCL headers are the same on every architecture and have
# no arm64 cross package: the build reaches them through a folder of its own
# that holds them and nothing else of /usr/include.
set(pelkar_arm64_shared_headers "${CMAKE_BINARY_DIR}/arm64-shared-headers")
foreach(folder IN ITEMS vulkan vk_video CL)
  if(EXISTS "/usr/include/${folder}" AND NOT EXISTS "${pelkar_arm64_shared_headers}/${folder}")
    file(MAKE_DIRECTORY "${pelkar_arm64_shared_headers}")
    file(CREATE_LINK "/usr/include/${folder}" "${pelkar_arm64_shared_headers}/${folder}" SYMBOLIC)
  endif()
endforeach()
set(PELKAR_VULKAN_INCLUDE_DIR "${pelkar_arm64_shared_headers}" CACHE PATH "The Vulkan headers, shared by every architecture")
set(PELKAR_OPENCL_INCLUDE_DIR "${pelkar_arm64_shared_headers}" CACHE PATH "The OpenCL headers, shared by every architecture")

# clang's -fopenmp means LLVM's libomp, which has no arm64 cross package;
# GCC's libgomp does.
set(OpenMP_CXX_FLAGS "-fopenmp=libgomp" CACHE STRING "")
set(OpenMP_CXX_LIB_NAMES gomp CACHE STRING "")
set(OpenMP_gomp_LIBRARY /usr/lib/gcc-cross/aarch64-linux-gnu/12/libgomp.so CACHE FILEPATH "")

# CTest runs every test program, and the tests run the benchmark program,
# through qemu with the sysroot as the dynamic loader's root.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L "${pelkar_arm64_sysroot}")

# binutils' archiver for the target, rather than whichever llvm-ar CMake
# would find with clang: the build then needs no llvm package.
set(CMAKE_AR /usr/bin/aarch64-linux-gnu-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/aarch64-linux-gnu-ranlib CACHE FILEPATH "")
