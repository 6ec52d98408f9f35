#!/usr/bin/env bash
# Builds and tests every build of pelkar: x86-64 (and clang-tidy's naming
# rules over its translation units), 32-bit x86, the sanitizer and
# ThreadSanitizer builds, arm64 under qemu, the x86-64 build's host tests on
# an emulated processor without AVX2, the build without Vulkan; then the
# installed package (64- and 32-bit), and last that scripts/install-deps.sh
# installs everything these used. Prints each step's wall time at the end.
# Run scripts/install-deps.sh once first.
#
#   test-all.sh          run every step (an hour or more)
#   test-all.sh --help   say so, and run nothing
set -euo pipefail

usage() {
  cat <<'END'
usage: scripts/test-all.sh [--help]

Builds and tests every build of pelkar (x86-64, 32-bit x86, the sanitizer
and ThreadSanitizer builds, arm64 under qemu, no AVX2, no Vulkan), checks
the installed package and the dependency list, and prints each step's wall
time. Takes no other argument; run scripts/install-deps.sh once first.
END
}

# Read in order, as pelkar's programs read theirs: --help answers at once,
# and anything else is refused before a step starts.
for argument in "$@"; do
  case "$argument" in
    -h | --help)
      usage || exit 1
      exit 0
      ;;
    *)
      echo "test-all.sh: unknown argument \"$argument\"; see scripts/test-all.sh --help" >&2
      exit 2
      ;;
  esac
done

cd "$(dirname "$0")/.."

steps=()
times=()
# Runs one step and records its wall time; a failing step stops the run.
step() {
  local name="$1" start=$SECONDS
  shift
  echo "== $name =="
  "$@"
  steps+=("$name")
  times+=("$((SECONDS - start))")
}

# The walls between the parts and the format, before anything is built.
step "layers" python3 scripts/check-layers.py
step "format" bash scripts/check-format.sh

step "x64" cmake --workflow --preset x64
# The naming rules, over the sources as the x64 build compiles them (with
# what it generated).
step "tidy" bash scripts/check-tidy.sh build/x64
for preset in x86 sanitize tsan arm64 noavx2 host-only; do
  step "$preset" cmake --workflow --preset "$preset"
done

# The engine as other projects use it: installed, then found by a consumer.
for arch in x64 x86; do
  step "package $arch" bash scripts/check-package.sh "$arch"
done

step "dependencies" bash scripts/check-deps.sh

echo "== wall time of each step =="
total=0
for i in "${!steps[@]}"; do
  printf '  %-14s %4d s\n' "${steps[$i]}" "${times[$i]}"
  total=$((total + times[i]))
done
printf '  %-14s %4d s\n' total "$total"
