#!/usr/bin/env bash
# The README's two set-up commands, read from its "Set-up" section, on fresh
# Debian 12 minbase roots, as a new user types them: as root in one root, and
# in a second one as an ordinary user with sudo who first tried to configure
# before anything but cmake and ninja was installed. Both passes run at the
# same time (they mostly wait on downloads and on the tests' terminals).
# Also checks that the main job installs only the build group and that
# running it again installs nothing.
#
#   bash tests/fresh_root/readme_setup_test.sh   (as root; skips where no root can be made)
# Roots and logs are in build/fresh-root/readme (ZARQO_FRESH_ROOT_WORK).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
checkout=$(cd "$here/../.." && pwd)
work=${ZARQO_FRESH_ROOT_WORK:-$checkout/build/fresh-root/readme}
started=$SECONDS

mapfile -t commands < <(awk '/^## / { inside = ($0 ~ /^## Set-up/) }
                             inside && /^    [^ ]/ { sub(/^    /, ""); print }' "$checkout/README.md")
if [ ${#commands[@]} -ne 2 ]; then
  echo "FAIL: the README's Set-up section has ${#commands[@]} commands, not 2" >&2
  exit 1
fi
main_job=${commands[0]} test_job=${commands[1]}
echo "main job:  $main_job"
echo "test job:  $test_job"

if grep -q " $work/" /proc/self/mounts; then
  echo "FAIL: something is still mounted under $work" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work"
status=0
"$here/make_root.sh" "$work/root" || status=$?
if [ $status -eq 77 ]; then
  echo "SKIP: no fresh Debian root can be made on this machine (see above)"
  exit 0
fi
[ $status -eq 0 ] || exit $status
if ! "$here/in_root.sh" "$work/root" test -c /dev/null; then
  echo "SKIP: cannot mount /proc, /sys and /dev into a root on this machine"
  rm -rf "$work/root"
  exit 0
fi
"$here/make_root.sh" "$work/user"

build_packages=$(bash "$checkout/setup.sh" --list build)
other_packages=$(bash "$checkout/setup.sh" --list all | grep -vxF "$build_packages" || true)

# The committed state of this checkout, as a user's clone.
git clone -q "$checkout" "$work/root/root/ZarqoSDK"
git clone -q "$checkout" "$work/user/home-dev-ZarqoSDK"

# Scripts both passes share, placed in each root.
for r in root user; do
  mkdir -p "$work/$r/opt/check"
  printf '%s\n' "$main_job" >"$work/$r/opt/check/main_job"
  printf '%s\n' "$test_job" >"$work/$r/opt/check/test_job"
  printf '%s\n' "$other_packages" >"$work/$r/opt/check/other_packages"
  cat >"$work/$r/opt/check/jobs.sh" <<'JOBS'
# Runs in the clone: the two README commands, then the main job again with an
# apt-get that fails the check if anything calls it.
set -u
packages() { dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }
timed() {  # timed NAME COMMAND
  local start=$SECONDS rc=0
  echo "== $1: $2"
  bash -c "$2" || rc=$?
  echo "== $1: exit $rc after $((SECONDS - start)) s"
  return $rc
}
packages >/tmp/before
timed "main job" "$(cat /opt/check/main_job)" || exit 1
packages >/tmp/after_main
comm -13 /tmp/before /tmp/after_main >/tmp/installed_by_main
echo "== the main job installed $(wc -l </tmp/installed_by_main) packages:" \
  "$(tr '\n' ' ' </tmp/installed_by_main)"
wrong=$(grep -xF -f /opt/check/other_packages /tmp/installed_by_main || true)
if [ -n "$wrong" ]; then echo "FAIL: the main job installed other jobs' packages: $wrong"; exit 1; fi
timed "test job" "$(cat /opt/check/test_job)" || exit 1
mkdir -p /tmp/no-apt
printf '#!/bin/sh\necho "apt-get was called: $*" >&2\nexit 99\n' >/tmp/no-apt/apt-get
chmod 755 /tmp/no-apt/apt-get
start=$SECONDS
PATH=/tmp/no-apt:$PATH timed "main job again (no apt-get)" "$(cat /opt/check/main_job)" || exit 1
echo "== second run took $((SECONDS - start)) s"
JOBS
done

# As root: nothing but the README's commands.
root_pass() {
  "$here/in_root.sh" "$work/root" bash -c 'cd /root/ZarqoSDK && bash /opt/check/jobs.sh'
}

# As user dev with sudo: sudo, git, cmake and ninja first, a configure that must
# fail naming the compiler's package, one by the tree without that check
# (which leaves the executable format "Unknown" in the cache, as configures
# did before it), then the README's commands in that same build folder.
user_pass() {
  "$here/in_root.sh" "$work/user" bash -c '
    set -e
    export DEBIAN_FRONTEND=noninteractive
    apt-get -q update >/dev/null
    apt-get -q install -y --no-install-recommends sudo git cmake ninja-build >/dev/null
    useradd -m -s /bin/bash dev
    echo "dev ALL=(ALL) NOPASSWD: ALL" >/etc/sudoers.d/dev
    mv /home-dev-ZarqoSDK /home/dev/ZarqoSDK
    chown -R dev:dev /home/dev/ZarqoSDK'
  "$here/in_root.sh" "$work/user" su - dev -c '
    cd ZarqoSDK
    echo "== configure without a compiler (must fail and name g++)"
    if cmake --preset dev >/tmp/no-compiler.log 2>&1; then echo "FAIL: it configured"; exit 1; fi
    grep -A2 "CMake Error" /tmp/no-compiler.log
    grep -q "g++" /tmp/no-compiler.log || { echo "FAIL: the error does not name g++"; exit 1; }
    echo "== the same without the compiler check (as older trees configured)"
    sed -i "/preflight.cmake/d" CMakeLists.txt
    if cmake --preset dev >/tmp/no-check.log 2>&1; then echo "FAIL: it configured"; exit 1; fi
    git checkout -q CMakeLists.txt
    grep -q "^CMAKE_EXECUTABLE_FORMAT:INTERNAL=Unknown" build/dev/CMakeCache.txt ||
      { echo "FAIL: that configure did not leave its stale executable format"; exit 1; }
    echo "the build folder holds CMAKE_EXECUTABLE_FORMAT=Unknown; the README commands follow in it"
    bash /opt/check/jobs.sh'
}

echo "== both passes at once; logs in $work/*.log"
root_pass >"$work/root.log" 2>&1 &
root_pid=$!
user_pass >"$work/user.log" 2>&1 &
user_pid=$!
root_status=0 user_status=0
wait $root_pid || root_status=$?
wait $user_pid || user_status=$?

for r in root user; do
  echo
  echo "==== as $r: the test job's summary and what the main job installed"
  grep -E '^== |^FAIL|tests passed|tests failed|^setup: ' "$work/$r.log" | sed "s/^/[$r] /"
done
show_failure() {  # show_failure NAME STATUS
  [ "$2" -eq 0 ] && return
  echo
  echo "==== as $1: failed (exit $2); the end of its log"
  tail -n 60 "$work/$1.log" | sed "s/^/[$1] /"
}
show_failure root $root_status
show_failure user $user_status
echo
echo "fresh-root set-up test: root pass exit $root_status, user pass exit $user_status," \
     "$((SECONDS - started)) s in all"
rm -rf "$work/root" "$work/user"
[ $root_status -eq 0 ] && [ $user_status -eq 0 ]
