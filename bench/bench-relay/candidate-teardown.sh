#!/usr/bin/env bash
# CANDIDATE_TEARDOWN for ../shared/bench-relay/run.sh: stops what candidate-setup.sh
# started, by its pids: the timeout wrapper passes SIGTERM on to relay-candidate, which
# closes its proxy and ends.
DIR=${RELAY_CANDIDATE_DIR:-"${TMPDIR:-/tmp}/bench-relay/pelmora-candidate"}
candidate=$(sed -n 's/^CANDIDATE_PID=//p' "$DIR/candidate.env" 2>/dev/null)
if [[ -s "$DIR/wrapper.pid" ]]; then
  kill "$(cat "$DIR/wrapper.pid")" 2>/dev/null
fi
if [[ -n "$candidate" ]]; then
  for _ in $(seq 50); do kill -0 "$candidate" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$candidate" 2>/dev/null
fi
rm -f "$DIR/wrapper.pid" "$DIR/candidate.env"
exit 0
