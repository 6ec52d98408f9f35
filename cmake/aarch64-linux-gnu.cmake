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

# The cross packages' sysroot: libraries come from it alone; headers from it
# or, for architecture-independent ones such as Vulkan's, from /usr/include;
# programs (glslc, spirv-val) are the build machine's own.
set(pelkar_arm64_sysroot /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH "${pelkar_arm64_sysroot}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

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
