#!/usr/bin/env bash
# setup.sh against a package list of its own: nothing missing means no apt-get
# at all; missing packages are installed (update first) through sudo or as
# root; without root and sudo it names the packages and fails; groups bring
# the groups they need. apt-get and sudo are stand-ins that record their
# arguments, dpkg is the machine's own.
#   bash tests/setup_script_test.sh SOURCE_DIR
set -uo pipefail
source_dir=${1:?usage: $0 SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -m 1777 "$work/log"  # the stand-ins may run as another user
failures=0 passes=0

check() {  # check NAME CONDITION...
  local name=$1; shift
  if "$@"; then passes=$((passes + 1)); else failures=$((failures + 1)); echo "FAIL: $name"; fi
}

# A checkout holding the script and a list whose packages are surely present
# (dpkg, bash) or surely absent.
mkdir -p "$work/tree/packaging"
cp "$source_dir/setup.sh" "$work/tree/"
cat >"$work/tree/packaging/packages.txt" <<'LIST'
# test list
[present] packages every Debian has
dpkg bash   # a comment
[absent: present] packages no Debian has
zarqo-test-absent-one
zarqo-test-absent-two dpkg
[virtual] a name that only an installed package provides
awk
LIST

# Tools the script may use, without sudo unless a stand-in is added.
mkdir -p "$work/bin"
for tool in bash awk cut tr dpkg-query dpkg grep id dirname env cat; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
cat >"$work/bin/apt-get" <<STANDIN
#!/bin/bash
echo "apt-get \$*" >>"$work/log/calls"
STANDIN
cat >"$work/sudo" <<STANDIN
#!/bin/bash
echo "sudo" >>"$work/log/calls"
exec "\$@"
STANDIN
chmod 755 "$work/bin/apt-get" "$work/sudo"

# run [--user] [--sudo] ARGS...: setup.sh with the stand-ins; sets out, status.
run() {
  local as=() path=$work/bin
  rm -f "$work/log/calls"
  while :; do
    case ${1:-} in
      --user) if [ "$(id -u)" -eq 0 ]; then as=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi; shift ;;
      --sudo) ln -sf "$work/sudo" "$work/bin/sudo"; shift ;;
      *) break ;;
    esac
  done
  out=$("${as[@]}" env -i PATH="$path" bash "$work/tree/setup.sh" "$@" 2>&1)
  status=$?
  rm -f "$work/bin/sudo"
  calls=$(cat "$work/log/calls" 2>/dev/null || true)
}

run present
check "nothing missing: exit 0" [ "$status" -eq 0 ]
check "nothing missing: says so" grep -q "all packages for present are installed" <<<"$out"
check "nothing missing: no apt-get, no sudo" [ -z "$calls" ]

# awk is no package of its own; mawk (required in every Debian) provides it.
run virtual
check "provided by an installed package: counts as installed" \
  grep -q "all packages for virtual are installed" <<<"$out"
check "provided by an installed package: no apt-get" [ -z "$calls" ]

run --user absent
check "no root, no sudo: exit non-zero" [ "$status" -ne 0 ] && [ "$status" -ne 2 ]
check "no root, no sudo: names the missing packages" \
  grep -q "apt-get install --no-install-recommends zarqo-test-absent-one zarqo-test-absent-two$" <<<"$out"
check "no root, no sudo: nothing run" [ -z "$calls" ]

run --user --sudo absent
check "sudo: exit 0" [ "$status" -eq 0 ]
check "sudo: update, then only the missing packages" [ "$calls" = "sudo
apt-get -q -o DPkg::Lock::Timeout=600 update
sudo
apt-get -q -o DPkg::Lock::Timeout=600 install -y --no-install-recommends zarqo-test-absent-one zarqo-test-absent-two" ]
check "sudo: says which group needs them" \
  grep -q "absent (packages no Debian has) needs: zarqo-test-absent-one zarqo-test-absent-two" <<<"$out"

if [ "$(id -u)" -eq 0 ]; then
  run absent
  check "root: apt-get without sudo" [ "$calls" = "apt-get -q -o DPkg::Lock::Timeout=600 update
apt-get -q -o DPkg::Lock::Timeout=600 install -y --no-install-recommends zarqo-test-absent-one zarqo-test-absent-two" ]
fi

run --list absent
check "--list: the needed group first, each package once" [ "$out" = "dpkg
bash
zarqo-test-absent-one
zarqo-test-absent-two" ]
run no-such-group
check "unknown group: exit 2" [ "$status" -eq 2 ]
run
check "no group: exit 2" [ "$status" -eq 2 ]

# The project's own list: the build needs none of the other jobs' packages.
build=$(bash "$source_dir/setup.sh" --list build)
check "the project's list has a build group" [ -n "$build" ]
for p in libgtest-dev libgmock-dev python3-pytest clang-14 wine; do
  check "build does not need $p" bash -c "! grep -qx '$p' <<<'$build'"
done

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
