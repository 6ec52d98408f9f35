#!/usr/bin/env bash
# Installs every Debian package that pelkar needs to build, test and benchmark
# both its 64-bit and its 32-bit build. Safe to run again: apt-get skips what
# is already there.
set -euo pipefail

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
else
  as_root=(sudo)
fi

packages=(
  # toolchain and build
  build-essential cmake ninja-build g++-multilib
  # the ThreadSanitizer build: clang with LLVM's OpenMP runtime and its Archer tool
  clang libomp-dev
  # tests and benchmark
  googletest libbenchmark-dev
  # Vulkan back end: loader, Mesa's drivers (lavapipe on machines without a
  # GPU), shader compiler, SPIR-V validator, validation layer
  libvulkan-dev mesa-vulkan-drivers glslc spirv-tools vulkan-validationlayers
  # the same run-time pieces for the 32-bit build
  libvulkan-dev:i386 mesa-vulkan-drivers:i386 vulkan-validationlayers:i386
  # peak resident memory of a whole run
  time
  # pelkar_mpi and pelkar::mpi: Open MPI's launcher and its headers and libraries
  openmpi-bin libopenmpi-dev
)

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
