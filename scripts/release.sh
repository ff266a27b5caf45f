#!/usr/bin/env bash
# Builds the Linux release of the core from this tree: the archive that the controller's
# "linux" update action expects, and the release manifest that lists it.
#
#   scripts/release.sh -version 2.5.0 [-out build/release] [-binary <pelmora-core>]
#                      [-notes-en <text>] [-notes-zh <text>]
#
# -binary packs a pelmora-core that is already built instead of building one with the
# default preset. The output folder receives
#   Pelmora-Controller-<version>-linux-<x86_64|aarch64>.tar.gz
#     Pelmora-Controller-<version>-linux-<arch>/bin/pelmora-core
#     Pelmora-Controller-<version>-linux-<arch>/licenses/   the notices of what it links
#     Pelmora-Controller-<version>-linux-<arch>/install.sh  install.sh [prefix], default ~/.local
#   release.json   {"tag","version","notes","assets":{name:{"size","sha256"}}}
set -euo pipefail
cd "$(dirname "$0")/.."

version=""
out=build/release
binary=""
notes_en=""
notes_zh=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    -version) version=${2:?}; shift 2 ;;
    -out) out=${2:?}; shift 2 ;;
    -binary) binary=${2:?}; shift 2 ;;
    -notes-en) notes_en=${2:?}; shift 2 ;;
    -notes-zh) notes_zh=${2:?}; shift 2 ;;
    *) echo "release: unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [[ ! $version =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$ ]]; then
  echo "release: -version must be three numbers joined by dots, without leading zeros" >&2
  exit 2
fi
notes_en=${notes_en:-"Pelmora Controller $version."}
notes_zh=${notes_zh:-"Pelmora 控制器 $version。"}

case "$(uname -m)" in
  x86_64 | amd64) arch=x86_64 ;;
  aarch64 | arm64) arch=aarch64 ;;
  *) echo "release: no Linux package for $(uname -m)" >&2; exit 1 ;;
esac

if [[ -z $binary ]]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target pelmora-core >/dev/null
  binary=build/default/cmd/pelmora-core/pelmora-core
fi
[[ -x $binary ]] || { echo "release: $binary is not an executable" >&2; exit 1; }

name="Pelmora-Controller-$version-linux-$arch"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/$name"
mkdir -p "$root/bin" "$root/licenses"
# Without debug information: the package is what users download.
strip --strip-debug -o "$root/bin/pelmora-core" "$binary"
chmod 0755 "$root/bin/pelmora-core"

# The notices of the libraries pelmora-core links and embeds, as their packages ship them.
notice() {
  local file=$1 as=$2
  if [[ -f $file ]]; then
    install -m 0644 "$file" "$root/licenses/$as"
  else
    echo "release: licence notice $file is missing" >&2
    exit 1
  fi
}
notice /usr/share/doc/libboost1.81-dev/copyright boost.txt
notice /usr/share/doc/libssl3/copyright openssl.txt
notice /usr/share/doc/libldns3/copyright ldns.txt
notice /usr/share/doc/libsecret-1-0/copyright libsecret.txt
notice node_modules/jsqr/LICENSE jsqr.txt

cat >"$root/install.sh" <<'INSTALL'
#!/bin/sh
# Installs pelmora-core and its licence notices under a prefix (default ~/.local):
# <prefix>/bin/pelmora-core and <prefix>/share/pelmora/licenses/. A core that is running
# from the target is never overwritten.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
prefix=${1:-"$HOME/.local"}
mkdir -p "$prefix/bin" "$prefix/share/pelmora/licenses"
prefix=$(cd "$prefix" && pwd)
target="$prefix/bin/pelmora-core"
if [ -e "$target" ]; then
  resolved=$(readlink -f "$target")
  for exe in /proc/[0-9]*/exe; do
    running=$(readlink "$exe" 2>/dev/null) || continue
    if [ "$running" = "$resolved" ]; then
      pid=${exe#/proc/}
      echo "install: pelmora-core is running from $target (pid ${pid%/exe}); close the controller first" >&2
      exit 1
    fi
  done
fi
# Copied beside the target and renamed over it, so the target is never half-written.
cp "$here/bin/pelmora-core" "$target.new"
chmod 0755 "$target.new"
mv -f "$target.new" "$target"
cp "$here"/licenses/* "$prefix/share/pelmora/licenses/"
echo "installed $target"
INSTALL
chmod 0755 "$root/install.sh"

archive="$out/$name.tar.gz"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$work" -cf - "$name" | gzip -n >"$archive.tmp"
mv -f "$archive.tmp" "$archive"

size=$(stat -c %s "$archive")
digest=$(sha256sum "$archive" | cut -d' ' -f1)
NAME="$name.tar.gz" SIZE=$size DIGEST=$digest VERSION=$version NOTES_EN=$notes_en NOTES_ZH=$notes_zh \
  node -e '
    const e = process.env;
    const manifest = {
      tag: "v" + e.VERSION,
      version: e.VERSION,
      notes: { en: e.NOTES_EN, zh: e.NOTES_ZH },
      assets: { [e.NAME]: { size: Number(e.SIZE), sha256: e.DIGEST } },
    };
    process.stdout.write(JSON.stringify(manifest, null, 2) + "\n");
  ' >"$out/release.json.tmp"
mv -f "$out/release.json.tmp" "$out/release.json"
echo "$archive"
echo "$out/release.json"
