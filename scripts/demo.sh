#!/usr/bin/env bash
# Builds and starts the demo: the real core with a simulated tailnet and simulated phones
# (as root also on a local network of its own). It prints the shell line (open its "url"
# in a browser) and, for each phone, how to pair it. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target pelmora-demo >/dev/null

state="${PELMORA_DEMO_DIR:-$PWD/build/demo-state}"
echo "demo state directory: $state"
exec ./build/default/tools/demo/pelmora-demo -dir "$state" -licenses-dir "$PWD/tools/demo/licenses"
