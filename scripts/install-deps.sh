#!/usr/bin/env bash
# Installs every Debian package that pelkar's builds, tests and benchmark need
# (all of scripts/test-all.sh: x86-64, 32-bit, sanitizers, arm64 under
# emulation, the run without AVX2, the package checks). Safe to run again:
# apt-get skips what is already there. scripts/check-deps.sh checks this list
# against what the builds used.
#
#   install-deps.sh          install what is missing (through sudo when not root)
#   install-deps.sh --list   print the packages, one a line, and do nothing
#   install-deps.sh --help   say so, and do nothing
set -euo pipefail

usage() {
  cat <<'END'
usage: scripts/install-deps.sh [--list | --help]

Installs every Debian package that pelkar's builds, tests and benchmark need
(through sudo when not root), skipping those already installed.
  --list  print the packages, one a line, and install nothing
END
}

packages=(
  # toolchain and build
  build-essential cmake ninja-build g++-multilib
  # the ThreadSanitizer build: clang, its sanitizer runtimes (compiler-rt,
  # which clang only recommends) and LLVM's OpenMP runtime with its Archer tool
  clang libclang-rt-14-dev libomp-dev
  # the arm64 build: clang cross-compiles against these (g++-aarch64-linux-gnu
  # conflicts with g++-multilib), qemu runs its tests; qemu also emulates the
  # x86-64 processor without AVX2
  libstdc++-12-dev-arm64-cross libgcc-12-dev-arm64-cross libc6-dev-arm64-cross
  libgomp1-arm64-cross binutils-aarch64-linux-gnu qemu-user
  # tests and benchmark: GoogleTest installed (the x86-64 builds) and as
  # sources (built with the other builds' own flags)
  googletest libgtest-dev libbenchmark-dev
  # Vulkan back end: loader, Mesa's drivers (lavapipe on machines without a
  # GPU), shader compiler, SPIR-V validator, validation layer
  libvulkan-dev mesa-vulkan-drivers glslc spirv-tools vulkan-validationlayers
  # the same run-time pieces for the 32-bit build
  libvulkan-dev:i386 mesa-vulkan-drivers:i386 vulkan-validationlayers:i386
  # OpenCL back end: the C headers at build time; the ICD loader and PoCL's
  # CPU driver (an OpenCL device on machines without a GPU) at run time
  opencl-c-headers ocl-icd-libopencl1 pocl-opencl-icd
  # the 32-bit build's loader; Debian 12's pocl-opencl-icd:i386 needs
  # clang-15:i386, which cannot sit beside the x86-64 toolchain, so the
  # 32-bit build finds no OpenCL device
  ocl-icd-libopencl1:i386
  # the package check's pkg-config consumer
  pkg-config
  # peak resident memory of a whole run
  time
  # pelkar_mpi and pelkar::mpi: Open MPI's launcher and its headers and libraries
  openmpi-bin libopenmpi-dev
  # the house's format (.clang-format) and naming check (.clang-tidy), both
  # written for version 14
  clang-format-14 clang-tidy-14
  # bench/plot.py: one bench run drawn as GB/s against n
  python3-matplotlib
)

# Read in order, as pelkar's programs read theirs: --help or --list answers
# at once, and anything else is refused before anything is installed.
for argument in "$@"; do
  case "$argument" in
    -h | --help)
      usage || exit 1
      exit 0
      ;;
    --list)
      printf '%s\n' "${packages[@]}" || exit 1
      exit 0
      ;;
    *)
      echo "install-deps.sh: unknown argument \"$argument\"; see scripts/install-deps.sh --help" >&2
      exit 2
      ;;
  esac
done

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
else
  as_root=(sudo)
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
