#!/usr/bin/env bash
# Installs what is missing, builds the core and runs every test: first the optimised
# build, then the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/test.sh            both builds
#   scripts/test.sh default    one build (default | sanitize | tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check_layers.sh

presets=("$@")
[[ ${#presets[@]} -gt 0 ]] || presets=(default sanitize)

jobs=$(nproc)
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON

for preset in "${presets[@]}"; do
  echo "== build: $preset"
  start=$SECONDS
  cmake --preset "$preset" -DPELMORA_WERROR=$werror >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== build $preset took $((SECONDS - start)) s"
  echo "== test: $preset"
  start=$SECONDS
  ctest --preset "$preset" -j "$jobs"
  echo "== tests $preset took $((SECONDS - start)) s"
done

# The shell page: its pure parts and dictionaries under node, then the browser tests
# against the demo of the first build (screenshots under build/e2e).
echo "== test: shell page"
node --test tests/shell/
echo "== test: browser"
start=$SECONDS
PELMORA_DEMO="build/${presets[0]}/tools/demo/pelmora-demo" node --test --test-concurrency=1 e2e/
echo "== browser tests took $((SECONDS - start)) s"

# The fuzz targets of the parsers of outside input, for a bounded time each.
if [[ $# -eq 0 || "${CI:-}" == "true" ]]; then
  bash scripts/fuzz.sh
fi
