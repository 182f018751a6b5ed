#!/usr/bin/env bash
# make_root.sh DIR: a fresh Debian 12 minbase root at DIR (replacing what was
# there), with this machine's apt sources and apt settings, as a new user's
# machine would have.
#
# The first root is made with debootstrap and kept as a tarball in
# ${ZARQO_FRESH_ROOT_CACHE:-build/fresh-root-cache} of this checkout, so
# later roots in the same build folder are unpacked in seconds.
# Exit status 77 means "cannot make a root here" (not root, no debootstrap,
# no Debian 12 source): callers skip.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
target=$1
checkout=$(cd "$(dirname "$0")/../.." && pwd)
cache=${ZARQO_FRESH_ROOT_CACHE:-$checkout/build/fresh-root-cache}
tarball=$cache/bookworm-minbase.tar
suite=bookworm

skip() {
  echo "make_root: cannot make a fresh root here: $*" >&2
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"

# The archive this machine installs Debian 12 from: the first source, in
# one-line or deb822 form, that carries the suite.
mirror_of_suite() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    # "deb [options] URI SUITE COMPONENTS...", options dropped first.
    sed 's/\[[^]]*\]//' "$f" | awk -v s="$suite" '$1 == "deb" && $3 == s { print $2; exit }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v s="$suite" 'BEGIN { RS = ""; FS = "\n" }
      { uri = ""; hit = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { split($i, w, " "); uri = w[2] }
          if ($i ~ /^Suites:/) { n = split($i, w, " "); for (j = 2; j <= n; j++) if (w[j] == s) hit = 1 }
        }
        if (hit && uri != "") { print uri; exit } }' "$f"
  done
}

make_tarball() {
  local mirror work
  mirror=$(mirror_of_suite | head -n 1)
  [ -n "$mirror" ] || skip "no apt source for Debian 12 ($suite) on this machine"
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/debootstrap.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  echo "make_root: debootstrap --variant=minbase $suite (once; kept in $tarball)" >&2
  if ! debootstrap --variant=minbase "$suite" "$work/root" "$mirror" >"$work/log" 2>&1; then
    tail -n 20 "$work/log" >&2
    [ -f "$work/root/debootstrap/debootstrap.log" ] && tail -n 20 "$work/root/debootstrap/debootstrap.log" >&2
    skip "debootstrap failed"
  fi
  # Take over the machine's own apt sources and settings (mirrors, index
  # checks), as an installer configured for this network would.
  rm -f "$work/root/etc/apt/sources.list"
  cp /etc/apt/sources.list "$work/root/etc/apt/" 2>/dev/null || true
  find /etc/apt/sources.list.d -maxdepth 1 \( -name '*.list' -o -name '*.sources' \) \
    -exec cp {} "$work/root/etc/apt/sources.list.d/" \;
  cp /etc/apt/apt.conf.d/* "$work/root/etc/apt/apt.conf.d/" 2>/dev/null || true
  rm -rf "$work/root/var/cache/apt/archives/"*.deb
  tar -C "$work/root" --numeric-owner -cf "$tarball.part" .
  mv "$tarball.part" "$tarball"
  rm -rf "$work"
  trap - EXIT
}

[ -f "$tarball" ] || make_tarball
# An earlier root at DIR is replaced. --one-file-system: a /dev or /proc
# still bound inside it is never emptied.
rm -rf --one-file-system "$target"
mkdir -p "$target"
tar -C "$target" --numeric-owner -xf "$tarball"
# The name lookups of the machine, so that apt reaches the same archive.
cp -L /etc/resolv.conf "$target/etc/resolv.conf" 2>/dev/null || true
echo "make_root: fresh Debian 12 minbase root in $target" >&2
