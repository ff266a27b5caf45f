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
export PELMORA_DEMO="build/${presets[0]}/tools/demo/pelmora-demo"
if [[ $EUID -eq 0 ]] && command -v ip >/dev/null; then
  # As root each demo makes a local network of its own and its core looks for phones on
  # every network it has: the browser tests, browser included, run in a network namespace
  # of their own, so none of that reaches this machine's networks.
  e2e_ns="pmtest-e2e-$$"
  ip netns add "$e2e_ns"
  trap 'ip netns delete "$e2e_ns" 2>/dev/null || true' EXIT
  ip -n "$e2e_ns" link set lo up
  ip netns exec "$e2e_ns" node --test --test-concurrency=1 e2e/
  ip netns delete "$e2e_ns"
  trap - EXIT
else
  node --test --test-concurrency=1 e2e/
fi
echo "== browser tests took $((SECONDS - start)) s"

# The fuzz targets of the parsers of outside input, for a bounded time each.
if [[ $# -eq 0 || "${CI:-}" == "true" ]]; then
  bash scripts/fuzz.sh
fi
