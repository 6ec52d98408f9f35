#!/usr/bin/env bash
# Checks that scripts/install-deps.sh installs everything the builds used, so
# that its two README commands work on a bare Debian 12: a package that is
# only here because someone installed it by hand would otherwise go unseen.
#
# What a build used, read from its tree under build/ after test-all.sh:
#  - the tools and files CMake found (CMakeCache.txt, the compiler's record);
#  - every header that was compiled in (ninja's dependency log);
#  - every file the linker read, such as clang's ThreadSanitizer runtime (each
#    program is linked once more with --trace, to a scratch file);
#  - the programs the tests run (qemu) and the libraries the test presets
#    preload or load (LD_PRELOAD, OMP_TOOL_LIBRARIES).
# Each file's Debian package must be one the script lists, a dependency of one
# (recommended packages do not count: the script installs without them), or a
# part of every Debian system (Essential or Priority required). Headers that
# a build read only because they happen to be installed are no need: those of
# a package whose every file the build used is a header, one of which a
# system header probes with __has_include (libstdc++ does so for oneTBB's
# <tbb/tbb.h>; clang lists a probed header among those read even when it is
# not included), while pelkar's own sources include none of them.
# The host-only build must also have used no Vulkan or OpenCL package.
#
#   check-deps.sh [BUILD_DIR...]   default: every build/*/ with a CMakeCache.txt
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

fail=0
problem() {
  echo "check-deps: $*" >&2
  fail=1
}

if [ "$#" -gt 0 ]; then
  builds=("$@")
else
  builds=()
  for cache in build/*/CMakeCache.txt; do
    [ -f "$cache" ] && builds+=("$(dirname "$cache")")
  done
fi
[ "${#builds[@]}" -gt 0 ] || { echo "check-deps: no build tree under build/; run scripts/test-all.sh first" >&2; exit 2; }

native_arch="$(dpkg --print-architecture)"
# Package names as dpkg prints them, with the machine's own architecture left off.
normalise() { sed -E "s/:($native_arch|all)\$//"; }

# What the script installs, with everything those packages depend on.
mapfile -t listed < <(bash scripts/install-deps.sh --list)
declare -A provided=()
while IFS= read -r p; do
  provided["$p"]=1
done < <(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
           --no-breaks --no-replaces --no-enhances "${listed[@]}" 2>/dev/null | grep -vE '^[[:space:]<]' | normalise)
while read -r p essential priority; do
  if [ "$essential" = yes ] || [ "$priority" = required ]; then provided["$p"]=1; fi
done < <(dpkg-query -W -f='${binary:Package} ${Essential} ${Priority}\n' | awk '{ sub(":'"$native_arch"'$", "", $1); print }')

# Absolute paths in "$@"'s text that lie outside this source tree and exist.
outside_paths() {
  grep -hoE '/[^ "'"'"';:=<>()]+' "$@" 2>/dev/null | grep -vE "^$root(/|\$)" | sort -u |
    while IFS= read -r path; do [ -e "$path" ] && printf '%s\n' "$path"; done || true
}

# One line per file read from standard input: its package(s), a tab, the
# path. dpkg knows a file by one of its paths, with or without the /usr prefix
# (a merged /usr makes them the same file).
packages_of() {
  local -a files=() others=()
  local path
  while IFS= read -r path; do
    path="$(realpath -e -- "$path" 2>/dev/null)" || continue
    [ -f "$path" ] || continue
    case "$path" in /usr/local/*|/root/*|/home/*|/tmp/*|/proc/*|/dev/*) continue ;; esac
    files+=("$path")
  done
  [ "${#files[@]}" -gt 0 ] || return 0
  dpkg-query -S "${files[@]}" 2>/dev/null | grep -v '^diversion' | sed -E 's/: (\/.*)$/\t\1/' >"$scratch/found" || true
  for path in "${files[@]}"; do
    grep -qF -x -- "$path" <(cut -f2 "$scratch/found") && continue
    case "$path" in /usr/*) others+=("${path#/usr}") ;; *) others+=("/usr$path") ;; esac
  done
  cat "$scratch/found"
  [ "${#others[@]}" -gt 0 ] || return 0
  dpkg-query -S "${others[@]}" 2>/dev/null | grep -v '^diversion' | sed -E 's/: (\/.*)$/\t\1/' || true
}

for build in "${builds[@]}"; do
  build="${build%/}"
  name="$(basename "$build")"
  scratch="$(mktemp -d)"
  # CMake's findings: the project's own and the tools the build runs (CMake
  # also records tools it never runs, such as objdump).
  grep -E '^(CMAKE_(AR|RANLIB|MAKE_PROGRAM|COMMAND|CROSSCOMPILING_EMULATOR)|[A-Za-z][A-Za-z0-9]*_(DIR|LIBRARY|INCLUDE_DIR|EXECUTABLE)|PELKAR_[A-Z0-9_]+|OpenMP_[A-Za-z0-9_]+)[:=]' \
    "$build/CMakeCache.txt" >"$scratch/cache" || true
  grep -hE 'set\(CMAKE_(C|CXX)_COMPILER ' "$build"/CMakeFiles/[0-9]*/CMake*Compiler.cmake >>"$scratch/cache" || true
  outside_paths "$scratch/cache" >"$scratch/files"
  # Headers, by their real paths: a build may reach system headers through
  # links in its own tree (the arm64 build's Vulkan headers).
  ninja -C "$build" -t deps | sed -nE 's/^[[:space:]]+(\/.*)$/\1/p' | sort -u | xargs -r -d '\n' realpath -e -- 2>/dev/null |
    grep -vE "^$root(/|\$)" | sort -u >"$scratch/headers" || true
  cat "$scratch/headers" >>"$scratch/files"
  # The linker's inputs, for every program of the build.
  while IFS= read -r command; do
    command="$(sed -E "s# -o [^ ]+ # -o $scratch/linked #" <<<"$command")"
    (cd "$build" && bash -c "${command} -Wl,--trace" 2>/dev/null) | grep -E '^/' >>"$scratch/files" || true
  done < <(ninja -C "$build" -t commands | grep -E -- ' -o [^ ]+ .*(\.a|\.so|-l[a-z])' | grep -vE -- ' -c |-shared' | sed -E 's/^: && //; s/ && :$//')
  # Programs the tests run: absolute paths, and bare command names on PATH.
  tests=("$build"/CTestTestfile.cmake "$build"/*/CTestTestfile.cmake "$build"/*/*/CTestTestfile.cmake "$build"/*/*_include.cmake "$build"/*/*/*_include.cmake)
  outside_paths "${tests[@]}" >>"$scratch/files"
  grep -hoE '"[a-zA-Z][a-zA-Z0-9_.+-]*"' "${tests[@]}" 2>/dev/null | tr -d '"' | sort -u |
    while IFS= read -r word; do
      found="$(command -v -- "$word" 2>/dev/null)" && [ "${found#/}" != "$found" ] && printf '%s\n' "$found"
    done >>"$scratch/files" || true
  # What this build's test presets preload or load.
  cat >"$scratch/preloads.cmake" <<'CMAKE'
file(READ CMakePresets.json presets)
string(JSON count LENGTH "${presets}" testPresets)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON configure ERROR_VARIABLE none GET "${presets}" testPresets ${i} configurePreset)
  if(NOT configure STREQUAL build)
    continue()
  endif()
  foreach(variable LD_PRELOAD OMP_TOOL_LIBRARIES)
    string(JSON value ERROR_VARIABLE none GET "${presets}" testPresets ${i} environment ${variable})
    if(NOT none)
      message(NOTICE "${value}")
    endif()
  endforeach()
endforeach()
CMAKE
  cmake -D build="$name" -P "$scratch/preloads.cmake" 2>&1 | tr ': ' '\n\n' |
    while IFS= read -r item; do
      case "$item" in
        /*) printf '%s\n' "$item" ;;
        ?*) /sbin/ldconfig -p | awk -v name="$item" '$1 == name && /x86-64/ { print $NF }' ;;
      esac
    done >>"$scratch/files" 2>&1
  sort -u "$scratch/files" | packages_of | sort -u >"$scratch/owners"
  used="$(cut -f1 "$scratch/owners" | tr ',' '\n' | sed 's/^ *//' | normalise | sort -u)"
  : >"$scratch/unlisted"
  while IFS=$'\t' read -r owners path; do
    ok=0
    for p in $(tr ',' ' ' <<<"$owners"); do
      p="$(normalise <<<"$p")"
      [ -n "${provided[$p]:-}" ] && ok=1
    done
    [ "$ok" = 1 ] || printf '%s\t%s\n' "$owners" "$path" >>"$scratch/unlisted"
  done <"$scratch/owners"
  # What the system headers probe for, and what pelkar's sources include.
  xargs -r -d '\n' grep -hoE '__has_include[[:space:]]*\([[:space:]]*<[^>]+>' <"$scratch/headers" 2>/dev/null |
    sed -E 's/.*<//; s/>$//' | sort -u >"$scratch/probed" || true
  # The tree's sources, without the builds in it (git may not be installed).
  find . -path ./build -prune -o -path ./.git -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.inc' \) -print0 |
    xargs -0 -r grep -hoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]+' 2>/dev/null |
    sed -E 's/.*[<"]//' | sort -u >"$scratch/included" || true
  missing=0
  while IFS= read -r owners; do
    paths="$(awk -F'\t' -v o="$owners" '$1 == o { print $2 }' "$scratch/unlisted")"
    # Each path as an #include names it: below /usr/include or its multiarch folder.
    names="$(sed -E 's#^/usr/include/([a-z0-9_]+-linux-gnu[a-z]*/)?##' <<<"$paths")"
    probed="$(grep -xFf "$scratch/probed" <<<"$names" || true)"
    if [ -n "$probed" ] && ! grep -qvE '^/usr/include/' <<<"$paths" && ! grep -qxFf "$scratch/included" <<<"$names"; then
      count="$(wc -l <<<"$paths")"
      echo "check-deps: $name read $count header$([ "$count" = 1 ] || echo s) of $owners only because it is" \
           "installed (a system header probes for <$(head -n1 <<<"$probed")>): not needed"
      continue
    fi
    while IFS= read -r path; do
      problem "$name used $path, from $owners, which scripts/install-deps.sh does not install"
    done <<<"$paths"
    missing=1
  done < <(cut -f1 "$scratch/unlisted" | sort -u)
  if [ "$name" = host-only ]; then
    vulkan="$(grep -E '^(libvulkan|glslc|spirv-|vulkan-|mesa-vulkan|opencl-|ocl-icd|pocl-|libpocl)' <<<"$used" || true)"
    [ -z "$vulkan" ] || problem "the host-only build used Vulkan or OpenCL packages: $(tr '\n' ' ' <<<"$vulkan")"
    [ -n "$vulkan" ] || echo "check-deps: host-only: no Vulkan or OpenCL package used"
  fi
  [ "$missing" = 0 ] && echo "check-deps: $name: $(wc -l <<<"$used") packages, each installed by scripts/install-deps.sh"
  rm -rf "$scratch"
done
exit "$fail"
