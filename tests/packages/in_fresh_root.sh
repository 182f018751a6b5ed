#!/bin/bash
# Runs inside the fresh root (test_debs_in_fresh_root.sh copies it there with
# the packages in /tmp/debs, the README and the examples in /tmp/zarqo-test).
#
#   in_fresh_root.sh without-systemd|with-systemd
#
# without-systemd: a root as a container or chroot has it, with no
# systemd-tmpfiles: the package's postinst makes /dev/zarqo. with-systemd:
# systemd installed first; /dev/zarqo comes from the package's tmpfiles.d
# entry, and every demo runs on a /dev made afresh as at boot.
set -uo pipefail
mode=${1:-}
case $mode in
  without-systemd | with-systemd) ;;
  *) echo "usage: $0 without-systemd|with-systemd" >&2; exit 2 ;;
esac
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

# A /dev of this root's own (as a real machine or container has) for the
# whole run, in a mount namespace of its own inside the test's private one:
# what the package's postinst and the demo make there never reaches the
# machine's /dev.
new_dev() {
  local new=/tmp/own-dev
  mkdir -p "$new" && mount -t tmpfs -o mode=0755,nosuid tmpfs "$new" || return 1
  for node in null zero full random urandom tty; do
    touch "$new/$node" && mount --bind "/dev/$node" "$new/$node" || return 1
  done
  mkdir "$new/pts" && mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$new/pts"
  ln -s pts/ptmx "$new/ptmx"
  ln -s /proc/self/fd "$new/fd"
  mount --move "$new" /dev
}
export -f new_dev
if [ -z "${ZARQO_OWN_DEV:-}" ]; then
  exec env ZARQO_OWN_DEV=1 unshare --mount --propagation unchanged /bin/bash "$0" "$@"
fi
new_dev || { echo "in_fresh_root: cannot make a /dev of its own" >&2; exit 2; }

cd /tmp/debs || exit 2
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo "$(uname -m)-linux-gnu")
library=/usr/lib/$triplet/libZarqoSDK.so.1
user=cashier
passed=0
failed=0

check() { # check WHAT COMMAND...: one line per check; the output of a failure
  local what=$1 output
  shift
  if output=$("$@" 2>&1); then
    echo "ok   $what"
    passed=$((passed + 1))
  else
    echo "FAIL $what"
    printf '%s\n' "$output" | tail -n 25 | sed 's/^/     | /'
    failed=$((failed + 1))
  fi
}
as_user() { runuser -u "$user" -- "$@"; }
apt_install() { apt-get install -y -q --no-install-recommends "$@"; }
group_line() { getent group zarqo; }

# What is left of the library: files of ours anywhere but in the package
# database, apt's cache, the user's home and this test's folders.
leftovers() {
  find / -xdev \( -path /var/lib/dpkg -o -path /var/cache/apt -o -path /tmp \
                  -o -path "/home/$user" -o -path /proc -o -path /sys -o -path /dev \) -prune -o \
    \( -iname '*zarqo*' -print \)
}
nothing_left() { local left; left=$(leftovers); [ -z "$left" ] || { echo "$left"; return 1; }; }

# COMMAND as the user on a /dev made afresh, set up as at boot by
# systemd-tmpfiles from the package's tmpfiles.d entry: the COM links a demo
# made before are gone, as after a reboot.
with_new_dev() {
  unshare --mount --propagation unchanged /bin/bash -euc '
    new_dev
    systemd-tmpfiles --create --prefix=/dev >/dev/null
    exec runuser -u "$0" -- "$@"' "$user" "$@"
}
# COMMAND as the user on the run's /dev (without systemd nothing remakes it).
with_own_dev() {
  if [ "$mode" = with-systemd ]; then with_new_dev "$@"; else as_user "$@"; fi
}

demo_passes() { local out; out=$(with_own_dev zarqo demo) || { echo "$out"; return 1; }
                grep -q "demo: all steps passed" <<<"$out" || { echo "$out"; return 1; }; }
runs_with_usage() { # an example started without a port loads the library and exits 2
  local status=0 err; err=$(as_user "$1" 2>&1) || status=$?
  if [ "$status" = 2 ] && grep -qi usage <<<"$err"; then return 0; fi
  echo "status $status: $err"
  return 1
}
python_loads_system_library() {
  local loaded
  loaded=$(cd / && as_user python3 -c '
import zarqo
zarqo.load()
print(sorted({line.split()[-1] for line in open("/proc/self/maps") if "libZarqoSDK" in line}))')
  [ "$loaded" = "['$(readlink -f "$library")']" ] || { echo "loaded: $loaded"; return 1; }
}
python_package_seen() { # by importlib.metadata and pip list, at the package's own version
  local seen listed
  seen=$(cd / && as_user python3 -c '
import importlib.metadata, zarqo
print(importlib.metadata.version("zarqo"), zarqo.__version__)') || return 1
  [ "${seen% *}" = "${seen#* }" ] || { echo "importlib.metadata, __version__: $seen"; return 1; }
  listed=$(cd / && as_user python3 -m pip list 2>/dev/null | awk '$1 == "zarqo" {print $2}')
  [ "$listed" = "${seen#* }" ] || { echo "pip list: '$listed', __version__ ${seen#* }"; return 1; }
}
python_open_says_why() { # a port nothing is linked as, through the binding and ZarqoDiagnose
  local cause
  cause=$(cd / && as_user python3 -c '
import zarqo
try:
    zarqo.open_serial(97)
except zarqo.ZarqoError as error:
    print(error.code, error.cause)') || return 1
  [ "$cause" = "3 ${cause#3 }" ] && grep -qF "there is no /dev/zarqo/COM97" <<<"$cause" ||
    { echo "open COM97: $cause"; return 1; }
}
# A Java program compiled against the installed jar alone (its manifest
# brings JNA): the system's library loads, and a failed open says which port
# and why.
java_uses_installed_jar() {
  local out
  out=$(as_user bash -c 'mkdir -p ~/java && cd ~/java && cat >Probe.java <<"JAVA"
import java.nio.file.Files;
import java.nio.file.Path;
import org.zarqo.Terminal;
import org.zarqo.ZarqoException;

public class Probe {
  public static void main(String[] args) throws Exception {
    System.out.println(ZarqoException.statusText(0x6A00));
    for (String line : Files.readAllLines(Path.of("/proc/self/maps"))) {
      if (line.contains("libZarqoSDK")) { System.out.println(line.substring(line.lastIndexOf(" ") + 1)); break; }
    }
    try (Terminal terminal = Terminal.openSerial(97)) {
      System.out.println("opened");
    } catch (ZarqoException error) {
      System.out.println(error.getMessage());
    }
  }
}
JAVA
javac -cp /usr/share/java/zarqo.jar Probe.java && java -cp /usr/share/java/zarqo.jar:. Probe') ||
    { echo "$out"; return 1; }
  # The cause comes from the installed ZarqoDiagnose.
  case $out in
    "Unsupported Command - Protocol and task ID are right, but command is invalid
$(readlink -f "$library")
open COM97 failed: 3 (RET_ERR_NOT_OPEN): there is no /dev/zarqo/COM97"*) ;;
    *) echo "$out"; return 1 ;;
  esac
}
rule_installed() {
  local rule
  for rule in /usr/lib/udev/rules.d/70-zarqo-terminal.rules /lib/udev/rules.d/70-zarqo-terminal.rules; do
    [ -f "$rule" ] && grep -q 'SUBSYSTEM=="hidraw".*GROUP="zarqo"' "$rule" && return 0
  done
  return 1
}
system_group() { local gid; gid=$(group_line | cut -d: -f3); [ -n "$gid" ] && [ "$gid" -lt 1000 ]; }
same_group() { [ "$(group_line)" = "$1" ] || { echo "group now: $(group_line), was: $1"; return 1; }; }

readme_install() { # the README's install line, run in the packages' folder
  local line
  line=$(grep -m 1 'sudo apt-get install ./libzarqosdk1_' /tmp/zarqo-test/README.md) ||
    { echo "the README has no install line"; return 1; }
  eval "apt_install ${line#*apt-get install }" || return 1
  if dpkg-query -W -f '${Package}\n' | grep dbgsym; then echo "debug-symbol packages installed"; return 1; fi
}
docs_installed() {
  local doc
  for doc in libzarqosdk1/README.md.gz libzarqosdk1/serial.md.gz \
             libzarqosdk1/real-terminal.md.gz libzarqosdk-dev/cpp.md.gz \
             zarqo-tools/cli.md.gz python3-zarqo/python.md.gz \
             libzarqo-java/java.md.gz; do
    [ -f "/usr/share/doc/$doc" ] || { echo "no /usr/share/doc/$doc"; return 1; }
  done
}
com_folder() {
  local found
  found=$(stat -c '%a %U %G' /dev/zarqo 2>&1)
  [ "$found" = "1775 root zarqo" ] || { echo "/dev/zarqo: $found"; return 1; }
}
demo_fails_naming() { # the demo fails, and its message has TEXT
  local out status=0
  out=$(with_own_dev zarqo demo 2>&1) || status=$?
  { [ "$status" != 0 ] && grep -qF -- "$1" <<<"$out"; } || { echo "status $status: $out"; return 1; }
}
open_fails_naming() { # zarqo --serial 5 info fails with exit status 1, its message has TEXT
  local out status=0
  out=$(as_user zarqo --serial 5 info 2>&1) || status=$?
  { [ "$status" = 1 ] && grep -qF -- "$1" <<<"$out"; } || { echo "status $status: $out"; return 1; }
}
summary() { echo "$passed passed, $failed failed ($mode)"; [ "$failed" = 0 ]; }

echo "== install ($mode)"
if [ "$mode" = with-systemd ]; then
  check "apt-get update" apt-get update -q
  check "systemd from the archive" apt_install systemd
else
  check "no systemd-tmpfiles in this root" bash -c '! command -v systemd-tmpfiles'
  check "apt-get update" apt-get update -q
fi
check "the README's install line (dependencies from the archive, no -dbgsym)" readme_install
check "/dev/zarqo: root's, writable by the group zarqo, sticky" com_folder
check "the README and the docs in /usr/share/doc" docs_installed
check "the library with its SONAME, in the linker cache" \
  bash -c "[ -f $library ] && ldconfig -p | grep -q 'libZarqoSDK.so.1 .*=> .*/$triplet/libZarqoSDK.so.1\$'"
check "the group zarqo, a system group" system_group
check "the udev rule where udev reads it, for the group zarqo" rule_installed
check "man pages of the three tools" \
  bash -c 'for t in zarqo zarqo-sim zarqo-keytool; do zcat /usr/share/man/man1/$t.1.gz | grep -q "^\.SH SYNOPSIS" || exit 1; done'

if [ "$mode" = without-systemd ]; then
  echo "== use without systemd"
  useradd --create-home "$user"
  check "zarqo demo outside the group zarqo says to join it" demo_fails_naming "the group zarqo"
  usermod -aG zarqo "$user"
  check "zarqo demo as a member of the group zarqo" demo_passes
  rm -rf /dev/zarqo  # a /dev made afresh, as at a container's next start
  check "zarqo demo without /dev/zarqo names systemd-tmpfiles --create" \
    demo_fails_naming "systemd-tmpfiles --create"
  check "... and the command it gives for a root without systemd" \
    demo_fails_naming "install -d -m 1775 -g zarqo /dev/zarqo"
  check "zarqo --serial 5 info without /dev/zarqo names the folder and how to make it" \
    open_fails_naming "there is no /dev/zarqo, the folder of the COM links"
  check "... also in a container" open_fails_naming "in a container"
  install -d -m 1775 -g zarqo /dev/zarqo
  check "... after which the demo passes" demo_passes
  summary
  exit
fi

echo "== use, as an ordinary user in the group zarqo"
useradd --create-home --groups zarqo "$user"
check "zarqo demo against the simulator" demo_passes
check "zarqo-keytool --help" as_user zarqo-keytool --help
check "python3 -c 'import zarqo'" bash -c "cd / && runuser -u $user -- python3 -c 'import zarqo'"
check "the binding loads $library" python_loads_system_library
check "the jar in /usr/share/java, linked as Debian links jars" \
  bash -c '[ "$(readlink /usr/share/java/zarqo.jar)" = "zarqo-$(dpkg-query -W -f "\${Version}" libzarqo-java | cut -d- -f1).jar" ]'
check "a JDK from the archive" apt_install openjdk-17-jdk-headless
check "a Java program built against /usr/share/java/zarqo.jar loads $library" java_uses_installed_jar
check "pip from the archive" apt_install python3-pip
check "pip list and importlib.metadata see the package, at zarqo.__version__" python_package_seen
check "a failed open through the binding says why (ZarqoDiagnose)" python_open_says_why
check "a compiler, CMake, pkg-config and man from the archive" \
  apt_install gcc g++ libc6-dev cmake make pkg-config man-db
check "man 3 Zarqo_Open shows the C interface's page (libzarqosdk-dev)" \
  as_user bash -c 'MANWIDTH=200 man 3 Zarqo_Open 2>/dev/null | grep -q "int Zarqo_Open(int linkKind, int comPort);"'
check "... and man 3 ZarqoSDK its overview" \
  as_user bash -c 'MANWIDTH=200 man 3 ZarqoSDK 2>/dev/null | grep -q "Result codes"'
check "the C example built with pkg-config --cflags --libs ZarqoSDK" \
  as_user bash -c 'cc -std=c11 -Wall -Werror /tmp/zarqo-test/examples/read_version_and_swipe.c \
                   $(pkg-config --cflags --libs ZarqoSDK) -o ~/example_pkgconfig'
check "... runs on the installed library" runs_with_usage "/home/$user/example_pkgconfig"
check "pkg-config's flags name the system folders as they are, no .. in them" \
  as_user bash -c '[ "$(pkg-config --cflags --libs ZarqoSDK | xargs)" = "-lZarqoSDK -lZarqoDiagnose" ]'
check "pkg-config zarqo, the earlier name, gives the same" \
  as_user bash -c '[ "$(pkg-config --cflags --libs zarqo)" = "$(pkg-config --cflags --libs ZarqoSDK)" ]'
check "the examples built with find_package(ZarqoSDK)" \
  as_user bash -c 'cmake -S /tmp/zarqo-test/examples -B ~/examples && cmake --build ~/examples'
check "... the C one runs on the installed library" runs_with_usage "/home/$user/examples/read_version_and_swipe_c"

echo "== installing over itself"
group=$(group_line)
check "dpkg -i libzarqosdk1 over itself" dpkg -i ./libzarqosdk1_*.deb
check "dpkg -i libzarqosdk1 once more" dpkg -i ./libzarqosdk1_*.deb
check "apt-get install --reinstall" apt-get install -y -q --reinstall ./libzarqosdk1_*.deb
check "the group is the same one" same_group "$group"
check "the demo still passes" demo_passes

echo "== removing"
check "apt-get remove libzarqosdk1 (and what depends on it) with the group there" \
  apt-get remove -y -q libzarqosdk1
check "nothing of the library left" nothing_left
check "the group stays (files may belong to it)" same_group "$group"
check "dpkg --purge" dpkg --purge libzarqosdk1 libzarqosdk-dev zarqo-tools python3-zarqo libzarqo-java
check "nothing in the package database either" \
  bash -c '! ls /var/lib/dpkg/info/ | grep -i zarqo'
check "installing again while the group exists" apt_install ./libzarqosdk1_*.deb
check "... keeps that group" same_group "$group"
check "removing it again" apt-get purge -y -q libzarqosdk1
groupdel zarqo && groupadd --gid 1500 zarqo
check "installing where an ordinary group zarqo exists" apt_install ./libzarqosdk1_*.deb
check "... keeps that group" same_group "zarqo:x:1500:"

summary
