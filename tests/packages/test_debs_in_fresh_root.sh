#!/usr/bin/env bash
# Installs the built Debian packages into a fresh Debian 12 root and uses them
# there as a user would (in_fresh_root.sh has the checks), in a root without
# systemd and in one with it.
#
#   bash tests/packages/test_debs_in_fresh_root.sh [DEB_DIR]   (default build/debs)
#
# Needs root (debootstrap, chroot, mounts) and the archive this machine's apt
# uses. Prints one line per check and "N passed, M failed"; exits 1 on a
# failure, 2 when it cannot run here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
debs=$(cd "${1:-$root/build/debs}" && pwd)
fresh=$root/build/fresh-root/debs

if [ "$(id -u)" != 0 ] || ! command -v debootstrap >/dev/null; then
  echo "test_debs_in_fresh_root: needs root and debootstrap" >&2
  exit 2
fi
ls "$debs"/*.deb >/dev/null || { echo "test_debs_in_fresh_root: no .deb in $debs" >&2; exit 2; }

# Two passes, each in a root of its own (unpacked in seconds from the root
# debootstrap made once): without systemd, as in a container or chroot, and
# with it, as on a Debian machine.
status=0
for mode in without-systemd with-systemd; do
  echo "=== $mode"
  bash "$root/tests/fresh_root/make_root.sh" "$fresh"
  mkdir -p "$fresh/tmp/debs" "$fresh/tmp/zarqo-test"
  cp "$debs"/*.deb "$fresh/tmp/debs/"
  cp -r "$root/examples" "$root/README.md" "$here/in_fresh_root.sh" "$fresh/tmp/zarqo-test/"
  # A mount namespace of its own, all mounts private: what the test mounts
  # inside the root (a /dev of its own) never reaches this machine.
  unshare --mount --propagation private \
    bash "$root/tests/fresh_root/in_root.sh" "$fresh" /bin/bash /tmp/zarqo-test/in_fresh_root.sh "$mode" ||
    status=1
done
exit $status
