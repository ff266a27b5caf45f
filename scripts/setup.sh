#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12. Idempotent and quiet when
# everything is already present; safe to run on every test run.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(
  build-essential cmake pkg-config git
  libboost1.81-dev libboost-json1.81-dev libssl-dev libldns-dev libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-19 libclang-rt-19-dev
  nodejs npm chromium
  fonts-wqy-microhei  # Chinese glyphs for the shell's texts in the browser tests
  iproute2 procps
  gnome-keyring dbus dbus-x11 libsecret-tools
)

missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# nodejs may come from another repository under the same name; npm is bundled there.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == npm || "$p" == nodejs ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""; [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages: jsqr is embedded into the shell, playwright-core drives the browser tests,
# qrcode draws the pairing QR codes they show the page.
if [[ ! -f node_modules/jsqr/dist/jsQR.js || ! -d node_modules/playwright-core || ! -d node_modules/qrcode ]]; then
  echo "setup: installing npm packages"
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
