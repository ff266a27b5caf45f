#!/usr/bin/env bash
# Fails when a file under core/ includes a folder that its own folder may not use. The
# table is the stack of ARCHITECTURE.md, the lowest folder first; each folder lists every
# folder it may include besides itself. tests/, tools/ and bench/ may use any of them.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A may=(
  [base]=""
  [storage]="base"
  [hub]="base"
  [tailnet]="hub base"
  [tailnet_sim]="tailnet hub base"
  [phonelink]="base"
  [proxy]="phonelink tailnet base"
  [accountless]="phonelink tailnet hub storage base"
  [devices]="accountless proxy phonelink tailnet hub storage base"
  [lan]="devices accountless proxy phonelink tailnet hub storage base"
  [updates]="storage base"
  [shell]=""
  [server]="shell tailnet hub base"
  [api]="server shell updates lan devices accountless proxy phonelink tailnet hub storage base"
  [process]="api server shell updates lan devices accountless proxy phonelink tailnet hub storage base"
)

status=0
for dir in core/*/; do
  folder=$(basename "$dir")
  if [[ ! -v may[$folder] ]]; then
    echo "check_layers: core/$folder has no place in the stack (add it to scripts/check_layers.sh)" >&2
    status=1
    continue
  fi
  allowed=" $folder ${may[$folder]} "
  while IFS=: read -r file line used; do
    if [[ "$allowed" != *" $used "* ]]; then
      echo "check_layers: $file:$line includes core/$used/, which core/$folder may not use" >&2
      status=1
    fi
  done < <(grep -rnoE '^#include "core/[a-z_]+/' "$dir" | sed -E 's|#include "core/([a-z_]+)/$|\1|')
done
exit $status
