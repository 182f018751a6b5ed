#!/usr/bin/env bash
# Makes DIR a fresh Debian 12 root (debootstrap minbase) from this machine's
# apt sources, with those sources configured inside. The debootstrap result
# is cached as a tarball under build/fresh-root-cache/, so later roots take
# seconds. Needs root and debootstrap.
#
#   bash tests/fresh_root/make_root.sh DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:?usage: make_root.sh DIR}
cache=$root/build/fresh-root-cache
tarball=$cache/bookworm-minbase.tar

# The first Debian archive this machine's apt uses for bookworm.
mirror() {
  local uri
  uri=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' 2>/dev/null |
        awk '$2 == "bookworm" {print $1; exit}')
  [ -n "$uri" ] || uri=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources \
                         /dev/null | head -n 1)
  echo "$uri"
}

if [ ! -f "$tarball" ]; then
  mkdir -p "$cache"
  staging=$cache/staging
  rm -rf "$staging"
  debootstrap --variant=minbase bookworm "$staging" "$(mirror)" >"$cache/debootstrap.txt" 2>&1 ||
    { tail -n 30 "$cache/debootstrap.txt" >&2; exit 1; }
  tar -C "$staging" -cf "$tarball.new" . && mv "$tarball.new" "$tarball"
  rm -rf "$staging"
fi

# --one-file-system: a /dev or /proc still bound inside is never emptied.
rm -rf --one-file-system "$dir" && mkdir -p "$dir"
tar -C "$dir" -xf "$tarball"
# The machine's apt sources, so packages come from the same archive.
rm -f "$dir/etc/apt/sources.list"
cp /etc/apt/sources.list.d/*.sources "$dir/etc/apt/sources.list.d/" 2>/dev/null ||
  cp /etc/apt/sources.list "$dir/etc/apt/sources.list"
cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
