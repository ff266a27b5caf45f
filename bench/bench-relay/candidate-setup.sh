#!/usr/bin/env bash
# CANDIDATE_SETUP for ../shared/bench-relay/run.sh: starts relay-candidate, our
# per-device proxy, in front of the run's device (DEVICE_ADDR:DEVICE_PORT, pinned to
# DEVICE_PIN) and prints the KEY=VALUE lines run.sh reads. run.sh passes OPENSSL_CONF
# and MAX_SECONDS on; the candidate ends by itself after MAX_SECONDS.
#
#   RELAY_CANDIDATE  the program (default: build/default/bench/relay-candidate of this tree,
#                    or $PELMORA_BUILD/bench/relay-candidate)
#   RELAY_CANDIDATE_DIR  where its output and pid files go
#   RELAY_CANDIDATE_ARGS extra arguments for it, e.g. "--threads 1"
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
BIN=${RELAY_CANDIDATE:-"${PELMORA_BUILD:-$REPO/build/default}/bench/relay-candidate"}
DIR=${RELAY_CANDIDATE_DIR:-"${TMPDIR:-/tmp}/bench-relay/pelmora-candidate"}
: "${DEVICE_PORT:?run.sh sets DEVICE_PORT}" "${DEVICE_PIN:?run.sh sets DEVICE_PIN}"
if [[ ! -x "$BIN" ]]; then
  echo "relay-candidate not found at $BIN; build it with" >&2
  echo "  cmake --preset default && cmake --build build/default --target relay-candidate" >&2
  echo "or set RELAY_CANDIDATE to the program" >&2
  exit 1
fi
mkdir -p "$DIR"
rm -f "$DIR/out" "$DIR/wrapper.pid"
# Its output goes to a file: run.sh waits for the end of this script's output, so
# nothing started here may keep it open.
timeout -k 5 "${MAX_SECONDS:-3600}" "$BIN" --device-addr "${DEVICE_ADDR:-127.0.0.1}" --device-port "$DEVICE_PORT" \
  --pin "$DEVICE_PIN" ${RELAY_CANDIDATE_ARGS:-} </dev/null >"$DIR/out" 2>"$DIR/err" &
wrapper=$!
echo "$wrapper" >"$DIR/wrapper.pid"
for _ in $(seq 200); do
  grep -qx ready "$DIR/out" && break
  if ! kill -0 "$wrapper" 2>/dev/null; then
    echo "relay-candidate ended: $(cat "$DIR/err")" >&2
    exit 1
  fi
  sleep 0.05
done
grep -qx ready "$DIR/out" || { echo "relay-candidate did not get ready; see $DIR/err" >&2; kill "$wrapper"; exit 1; }
grep -E '^CANDIDATE_(URL|HOST|AUTH_CODE|PID|NAME)=' "$DIR/out" | tee "$DIR/candidate.env"
