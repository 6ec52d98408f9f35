#!/usr/bin/env bash
# Builds and tests every build of pelkar: x86-64, 32-bit x86 and the
# sanitizer build, then the installed package. Run scripts/install-deps.sh once first.
set -euo pipefail
cd "$(dirname "$0")/.."

for preset in x64 x86 sanitize tsan; do
  echo "== $preset =="
  cmake --workflow --preset "$preset"
done

# The engine as other projects use it: installed, then found by a consumer.
for arch in x64 x86; do
  echo "== installed package, $arch =="
  bash scripts/check-package.sh "$arch"
done
