#!/usr/bin/env bash
# Runs COMMAND inside the root DIR (chroot) with /proc, /sys, /dev and
# /dev/pts bound from this machine; they are unmounted afterwards, however
# the command ends. Exits with the command's status. Needs root.
#
#   bash tests/fresh_root/in_root.sh DIR COMMAND...
set -euo pipefail
dir=$(cd "${1:?usage: in_root.sh DIR COMMAND...}" && pwd)
shift

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" || true; done
}
trap unmount_all EXIT
for fs in proc sys dev dev/pts; do
  mkdir -p "$dir/$fs"
  mount --bind "/$fs" "$dir/$fs"
  mounted+=("$dir/$fs")
done

status=0
chroot "$dir" "$@" || status=$?
exit "$status"
