#!/usr/bin/env bash
# Builds and tests every build of pelkar: x86-64, 32-bit x86 and the
# sanitizer build. Run scripts/install-deps.sh once first.
set -euo pipefail
cd "$(dirname "$0")/.."

for preset in x64 x86 sanitize; do
  echo "== $preset =="
  cmake --workflow --preset "$preset"
done
