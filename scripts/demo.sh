#!/usr/bin/env bash
# Builds the core and starts it on a demo state directory; prints the shell address to
# open in a browser. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target pelmora-core >/dev/null

state="${PELMORA_DEMO_DIR:-$PWD/build/demo-state}"
echo "demo state directory: $state"
echo "the core prints its shell line below; open the \"url\" in a browser"
# Standard input stays open for as long as this script runs; Ctrl+C ends the core.
exec ./build/default/cmd/pelmora-core/pelmora-core -dir "$state" -version 0.0.0-demo \
  -licenses-dir "$PWD/tools/demo/licenses"
