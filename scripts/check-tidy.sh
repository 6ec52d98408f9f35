#!/usr/bin/env bash
# Runs clang-tidy 14 (Debian 12) with .clang-tidy, the naming rules, over
# every translation unit of pelkar's own sources in a build's
# compile_commands.json (build/x64 unless told), in parallel; any finding
# fails the run. The build must have run first: the sources include what it
# generates (SPIR-V words, the list of back ends).
#
#   check-tidy.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/x64}"
tool=$(command -v clang-tidy-14 || true)
[ -n "$tool" ] || { echo "check-tidy: no clang-tidy-14 (scripts/install-deps.sh installs it)" >&2; exit 1; }
[ -f "$build/compile_commands.json" ] ||
  { echo "check-tidy: no $build/compile_commands.json: build the x64 preset first" >&2; exit 1; }

# pelkar's own sources: not GoogleTest's, nor anything under the build tree.
mapfile -d '' -t sources < <(python3 - "$build/compile_commands.json" "$root" <<'PY'
import json, os, re, sys
root = sys.argv[2]
own = re.compile(re.escape(root) + r"/(accel|reduction|driver|selftest|cpu|mpi|bench|tests|examples)/")
files = sorted({os.path.normpath(os.path.join(e["directory"], e["file"])) for e in json.load(open(sys.argv[1]))})
sys.stdout.write("".join(f + "\0" for f in files if own.match(f)))
PY
)
[ "${#sources[@]}" -gt 0 ] || { echo "check-tidy: no source of pelkar's in $build/compile_commands.json" >&2; exit 1; }

# Each clang-tidy prints "N warnings generated." for the warnings it
# suppressed (other libraries' headers): only findings are shown.
status=0
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$(nproc)" "$tool" -p "$build" --quiet --warnings-as-errors='*' \
    2> >(grep -v ' warnings\? generated\.$' >&2) || status=$?
if [ "$status" -ne 0 ]; then
  echo "check-tidy: findings above break .clang-tidy's rules" >&2
  exit 1
fi
echo "check-tidy: ${#sources[@]} translation units keep .clang-tidy's rules"
