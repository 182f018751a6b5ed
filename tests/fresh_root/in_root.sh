#!/usr/bin/env bash
# in_root.sh DIR COMMAND...: runs COMMAND as root inside the root at DIR
# (made by make_root.sh), with /proc, /sys, /dev and /dev/pts of this machine
# bound in, in a clean environment. The mounts live in a mount namespace of
# their own where the kernel allows one, so they vanish with the command
# (and everything it left running); otherwise they are unmounted on exit,
# whatever the command's status.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 DIR COMMAND..." >&2
  exit 2
fi
dir=$(cd "$1" && pwd)
shift
[ -x "$dir/bin/sh" ] || { echo "in_root: $dir is not a root" >&2; exit 2; }

clean_env=(/usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
           HOME=/root LANG=C.UTF-8 TERM=dumb)

mount_all() {
  mount --bind /dev "$dir/dev"
  mount --bind /dev/pts "$dir/dev/pts"
  mount -t proc proc "$dir/proc"
  mount --bind /sys "$dir/sys"
}

if [ "${ZARQO_IN_ROOT_NAMESPACE:-}" = 1 ]; then
  # Inside the namespaces: process 1 of a PID namespace, so what the command
  # leaves running ends with it.
  mount --make-rprivate /
  mount_all
  exec chroot "$dir" "${clean_env[@]}" "$@"
fi

if unshare --mount --pid --fork true 2>/dev/null; then
  exec env ZARQO_IN_ROOT_NAMESPACE=1 unshare --mount --pid --fork -- bash "$0" "$dir" "$@"
fi

unmount_all() {
  local m
  for m in sys proc dev/pts dev; do
    if mountpoint -q "$dir/$m"; then
      umount "$dir/$m" 2>/dev/null || umount -l "$dir/$m"
    fi
  done
}
trap unmount_all EXIT
mount_all
status=0
chroot "$dir" "${clean_env[@]}" "$@" || status=$?
exit $status
