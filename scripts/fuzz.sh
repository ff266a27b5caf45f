#!/usr/bin/env bash
# Builds the libFuzzer targets of the parsers of outside input with clang (outside the
# CMake build, which stays with g++) and runs each for a bounded time from its seed
# corpus. Any crash, leak, sanitizer report, timeout or broken invariant fails the run;
# the input that caused it is kept under build/fuzz/run/<target>/.
#   scripts/fuzz.sh                 every target, FUZZ_TIME seconds each (default 30)
#   scripts/fuzz.sh lan_answer      one target
# clang 19 because the <expected> of g++ 12's library needs the concepts level that
# older clang releases do not announce.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${FUZZ_CXX:-clang++-19}
seconds=${FUZZ_TIME:-30}
out=build/fuzz

# The core sources the parsers need, with what they pull in at link time. The linker
# takes only the objects it needs from the archive, per target.
core_sources=(
  core/lan/lan_answer.cpp
  core/lan/pairing_invite.cpp
  core/accountless/link_address.cpp
  core/accountless/duvurad_invitation.cpp
  core/base/url_path.cpp
  core/lan/lan_address.cpp
  core/lan/lan_platform_linux.cpp
  core/devices/pins.cpp
  core/tailnet/overlay_node.cpp
  core/tailnet/interfaces_linux.cpp
  core/base/error.cpp
  core/base/text.cpp
  core/base/ip.cpp
  core/base/random.cpp
  core/base/base64.cpp
  core/base/json.cpp
  core/base/json_decode.cpp
  core/base/context.cpp
  core/base/bounded_parser.cpp
  core/updates/release.cpp
)
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(lan_answer device_invite http_request phone_answer link_address duvurad_invitation release_manifest)

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found (scripts/setup.sh installs it)" >&2
  exit 1
fi

read -r -a ldns_cflags <<<"$(pkg-config --cflags ldns)"
read -r -a ldns_libs <<<"$(pkg-config --libs ldns)"
# Asio and Beast stay header-only here: the targets call no I/O, so only the parts
# they use are built, into each object that uses them.
# Without stdbool.h seen first, ldns's common.h defines bool, true and false as macros,
# which breaks the standard headers included after it (the CMake build is shielded by
# its precompiled header, which comes first).
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -Wall -Wextra -Wpedantic -pthread
       -I. -DBOOST_ASIO_NO_DEPRECATED -include stdbool.h "${ldns_cflags[@]}"
       -fsanitize=address,undefined -fno-sanitize-recover=undefined)

echo "== fuzz: build with $("$cxx" --version | head -n 1)"
start=$SECONDS
mkdir -p "$out/obj"
rm -f "$out/libcore.a" "$out"/obj/*.o
pids=()
for src in "${core_sources[@]}"; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$out/obj/$(basename "$src" .cpp).o" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
ar rcs "$out/libcore.a" "$out"/obj/*.o
for t in "${targets[@]}"; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "fuzz/${t}_fuzz.cpp" "$out/libcore.a" \
    "${ldns_libs[@]}" -lboost_json -lcrypto -o "$out/${t}_fuzz"
done
echo "== fuzz: build took $((SECONDS - start)) s"

passed=0
failed=0
for t in "${targets[@]}"; do
  run="$out/run/$t"
  rm -rf "$run"
  mkdir -p "$run/corpus"
  dict=()
  [[ -f "fuzz/$t.dict" ]] && dict=(-dict="fuzz/$t.dict")
  echo "== fuzz: $t for $seconds s"
  # New inputs go to the run's own corpus; the committed seeds are only read.
  if "$out/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "${dict[@]}" -artifact_prefix="$run/" "$run/corpus" "fuzz/corpus/$t" >"$run/log" 2>&1; then
    passed=$((passed + 1))
    grep -E '^#[0-9]+[[:space:]]+DONE' "$run/log" | tail -n 1 || true
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$run/log" || true
    echo "== fuzz: $t: no findings"
  else
    failed=$((failed + 1))
    tail -n 60 "$run/log"
    echo "== fuzz: $t: FINDING, input kept in $run/ (log $run/log)"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
