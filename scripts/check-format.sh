#!/usr/bin/env bash
# Fails when a C++ source of the tree differs from what .clang-format makes of
# it, naming each file; `check-format.sh --fix` rewrites them instead. The
# format is clang-format 14's (Debian 12), which .clang-format is written for.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$tool" ] || { echo "check-format: no clang-format-14 (scripts/install-deps.sh installs it)" >&2; exit 1; }
"$tool" --version | grep -q 'version 14\.' || { echo "check-format: $tool is not version 14" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h')
if [ "${1:-}" = --fix ]; then
  "$tool" -i "${files[@]}"
  exit 0
fi
if ! "$tool" --dry-run -Werror "${files[@]}" 2>/tmp/check-format.$$; then
  grep -oE '^[^:]+:[0-9]+:[0-9]+: error' /tmp/check-format.$$ | cut -d: -f1 | sort -u | sed 's/^/check-format: not formatted: /' >&2
  rm -f /tmp/check-format.$$
  echo "check-format: run scripts/check-format.sh --fix" >&2
  exit 1
fi
rm -f /tmp/check-format.$$
echo "check-format: ${#files[@]} files as .clang-format lays them out"
