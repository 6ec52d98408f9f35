#!/usr/bin/env bash
# Checks pelkar as another project sees it:
#  1. builds and installs pelkar into a temporary prefix (from build/package-<arch>/);
#  2. checks that the installed headers name nothing private (no Vulkan header,
#     no back-end interface), that the kernel interface of every back end the
#     build has (generated/pelkar_back_ends.inc) is installed whole, and that
#     installed files hold no path into this source tree;
#  3. builds examples/ against that prefix alone and runs it on every
#     accelerator it lists, checking the printed sum;
#  4. builds it with plain g++ and the flags from `pkg-config --cflags --libs pelkar`;
#  5. builds the same program with pelkar pulled in by FetchContent.
# Run scripts/install-deps.sh once first.
#
#   check-package.sh [x64|x86]   the 64-bit build (default) or the 32-bit one
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
arch="${1:-x64}"
case "$arch" in
  x64)
    pelkar_flags=()
    consumer_flags=()
    gxx_flags=()
    ;;
  x86)
    # The consumer is a 32-bit build too, made with plain -m32 flags rather
    # than pelkar's toolchain file, which lives in the source tree.
    pelkar_flags=(-D CMAKE_TOOLCHAIN_FILE="$root/cmake/i386-linux-gnu.cmake")
    consumer_flags=(-D CMAKE_CXX_FLAGS=-m32 -D CMAKE_EXE_LINKER_FLAGS=-m32
                    -D CMAKE_LIBRARY_ARCHITECTURE=i386-linux-gnu)
    gxx_flags=(-m32)
    ;;
  *)
    echo "usage: check-package.sh [x64|x86]" >&2
    exit 2
    ;;
esac
build="$root/build/package-$arch"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

fail() {
  echo "check-package: $*" >&2
  exit 1
}

echo "== install into a temporary prefix =="
cmake -S "$root" -B "$build/pelkar" -G Ninja -D CMAKE_BUILD_TYPE=Release -D PELKAR_BUILD_TESTS=OFF -D PELKAR_BUILD_BENCH=OFF \
  "${pelkar_flags[@]}"
cmake --build "$build/pelkar"
cmake --install "$build/pelkar" --prefix "$prefix"

echo "== installed headers =="
headers="$prefix/include"
[ -f "$headers/pelkar/accel.hpp" ] && [ -f "$headers/pelkar/reducer.hpp" ] ||
  fail "the public headers are not under include/pelkar/"
[ "$(find "$headers" -mindepth 1 -maxdepth 1)" = "$headers/pelkar" ] ||
  fail "something other than include/pelkar/ is installed under include/"
# Installed headers include the standard library and each other, as <pelkar/...>, nothing else
# (and <pelkar/mpi.hpp> includes MPI's header).
while IFS= read -r include; do
  case "$include" in
    '<pelkar/'*) [ -f "$headers/${include:1:${#include}-2}" ] || fail "installed headers include $include, which is not installed" ;;
    '<mpi.h>') ;;  # pelkar/mpi.hpp: MPI's own header
    '<'*'.'*|'"'*) fail "an installed header includes $include" ;;
  esac
done < <(grep -rhoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]+[>"]' "$headers" | sed -E 's/^[^<"]*//' | sort -u)
# Each back end of the build's own list brings its kernel interface,
# accel/<name>/include/, file for file.
back_ends="$(sed -nE 's/^PELKAR_BACK_END\(([a-z0-9_]+)\)$/\1/p' "$build/pelkar/generated/pelkar_back_ends.inc")"
[ -n "$back_ends" ] || fail "no back end in $build/pelkar/generated/pelkar_back_ends.inc"
for name in $back_ends; do
  face="$root/accel/$name/include"
  [ -d "$face" ] || fail "the $name back end has no kernel interface in accel/$name/include/"
  while IFS= read -r file; do
    [ -f "$headers/${file#"$face"/}" ] || fail "the $name back end is built but include/${file#"$face"/} is not installed"
  done < <(find "$face" -type f)
  echo "  the $name back end's kernel interface is installed"
done
if grep -rlF "$root" "$prefix/include" "$prefix/lib"*/cmake "$prefix/lib"*/pkgconfig; then
  fail "installed files name a path in the source tree"
fi
find "$prefix" -type f | sed "s|^$prefix/|  |" | sort

# The example's values are an arithmetic sequence (see its source), so the sum
# is known without running anything.
count=3000017
expected=$(( (count * 4000000000 + 7 * count * (count - 1) / 2) % 4294967296 ))

# Runs the example on every accelerator it lists and checks each sum.
run_everywhere() {
  local program="$1" listing paths path output
  listing="$("$program" host 1)" || fail "$program host 1 failed"
  paths="$(awk '/^Accelerators:/ { on = 1; next } /^\(\* the default\)/ { on = 0 } on { sub(/^[* ] /, ""); print $1 }' <<<"$listing")"
  [ -n "$paths" ] || fail "$program listed no accelerator"
  for path in default $paths; do
    output="$("$program" "$path" "$count")" || { echo "$output"; fail "$program $path $count failed"; }
    grep -qx "sum = $expected" <<<"$output" || { echo "$output"; fail "$program on $path did not print sum = $expected"; }
    echo "  $path: sum = $expected"
  done
}

echo "== examples/ against the installed package =="
# The package registry could lead find_package back into a build tree; only
# the prefix may be searched.
cmake -S "$root/examples" -B "$work/example" -G Ninja -D CMAKE_BUILD_TYPE=Release \
  -D CMAKE_PREFIX_PATH="$prefix" -D CMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  "${consumer_flags[@]}"
cmake --build "$work/example"
if grep -oE "$root/[^ \"]*" "$work/example/build.ninja" | grep -vE "^$root/examples(/|$)" | sort -u | grep .; then
  fail "the example's build reaches into the source tree"
fi
run_everywhere "$work/example/sum_on_accelerator"
# The operators' example checks its own results on the host.
for path in default $("$work/example/sum_on_accelerator" host 1 | awk '/^Accelerators:/ { on = 1; next } /^\(\* the default\)/ { on = 0 } on { sub(/^[* ] /, ""); print $1 }'); do
  "$work/example/widen_and_find_minimum" "$path" >/dev/null || fail "widen_and_find_minimum on $path failed"
  echo "  $path: widened sum and minimum agree with the host"
done

echo "== examples/ with pkg-config =="
# Beside the CMake package: <libdir>/pkgconfig next to <libdir>/cmake/pelkar.
libdir="$(dirname "$(dirname "$(dirname "$(find "$prefix" -name pelkar-config.cmake)")")")"
pc="$libdir/pkgconfig/pelkar.pc"
[ -f "$pc" ] || fail "no pelkar.pc beside the CMake package, in $libdir/pkgconfig"
# Only the prefix is searched, as for the CMake consumer.
read -ra pc_flags < <(PKG_CONFIG_LIBDIR="$(dirname "$pc")" pkg-config --cflags --libs pelkar) ||
  fail "pkg-config does not accept $pc"
echo "  pkg-config --cflags --libs pelkar: ${pc_flags[*]}"
g++ -std=c++20 -O2 "${gxx_flags[@]}" -o "$work/pkg_config_example" "$root/examples/sum_on_accelerator.cpp" "${pc_flags[@]}"
run_everywhere "$work/pkg_config_example"

echo "== examples/ with pelkar from FetchContent =="
# The consumer's source stays in the build folder with its build, which CMake
# ties to one source path; rewritten only when it changes, so that a second run
# does not configure afresh.
fetch_source="$build/fetch-source"
mkdir -p "$fetch_source"
cat >"$work/fetch.cmake" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(pelkar_fetch_example LANGUAGES CXX)
include(FetchContent)
FetchContent_Declare(pelkar SOURCE_DIR "$root")
FetchContent_MakeAvailable(pelkar)
add_executable(sum_on_accelerator "$root/examples/sum_on_accelerator.cpp")
target_link_libraries(sum_on_accelerator PRIVATE pelkar::engine)
CMAKE
cmp -s "$work/fetch.cmake" "$fetch_source/CMakeLists.txt" || cp "$work/fetch.cmake" "$fetch_source/CMakeLists.txt"
cmake -S "$fetch_source" -B "$build/fetch" -G Ninja -D CMAKE_BUILD_TYPE=Release "${pelkar_flags[@]}"
cmake --build "$build/fetch" --target sum_on_accelerator
run_everywhere "$build/fetch/sum_on_accelerator"

echo "check-package: passed"
