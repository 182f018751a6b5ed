#!/usr/bin/env bash
# Builds the Debian packages (debian/) from a copy of the source tree, so the
# build neither writes into the tree nor puts its results beside it, then
# runs lintian on them.
#
#   bash packaging/build-debs.sh [OUT_DIR]     (default build/debs)
#
# OUT_DIR receives the .deb files, the build's log build.txt and lintian.txt. DEB_BUILD_OPTIONS passes
# through (nocheck leaves out the test suite). Exits non-zero when the build
# fails, the changelog's version is not the project's or lintian reports an
# error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/build/debs}" && cd "${1:-$root/build/debs}" && pwd)

project_version=$(sed -n 's/^project(ZarqoSDK VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
package_version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
if [ "${package_version%%-*}" != "$project_version" ]; then
  echo "build-debs: debian/changelog says $package_version, CMakeLists.txt $project_version" >&2
  exit 1
fi

work=$out/work
source=$work/zarqosdk-$project_version
rm -rf "$work" "$out"/*.deb && mkdir -p "$source"
# The tracked and new files as they are in the working tree, not build output.
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -T - -cf -) | tar -xf - -C "$source"

# nocheck also drops the test suite's build dependencies.
case " ${DEB_BUILD_OPTIONS:-} " in
  *" nocheck "*) export DEB_BUILD_PROFILES="${DEB_BUILD_PROFILES:+$DEB_BUILD_PROFILES }nocheck" ;;
esac
# What takes a while says so on stderr, with where its log is; stdout
# keeps only the packages' paths.
case " ${DEB_BUILD_OPTIONS:-} " in
  *" nocheck "*) took="about a minute" ;;
  *) took="several minutes: the test suite runs too (DEB_BUILD_OPTIONS=nocheck leaves it out)" ;;
esac
echo "build-debs: building the packages with dpkg-buildpackage in $work ($took); log: $out/build.txt" >&2
(cd "$source" && dpkg-buildpackage -us -uc -b) >"$out/build.txt" 2>&1 ||
  { tail -n 60 "$out/build.txt" >&2; echo "build-debs: the build failed; the whole log: $out/build.txt" >&2; exit 1; }
mv "$work"/*.deb "$out/"
rm -rf "$work"
ls -1 "$out"/*.deb

echo "build-debs: checking them with lintian; log: $out/lintian.txt" >&2
lintian --tag-display-limit 0 --display-info "$out"/*.deb >"$out/lintian.txt" 2>&1 || true
cat "$out/lintian.txt"
if grep -q '^E: ' "$out/lintian.txt"; then
  echo "build-debs: lintian reports errors" >&2
  exit 1
fi
