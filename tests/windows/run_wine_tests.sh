#!/usr/bin/env bash
# Tests the cross-built ZarqoSDK.dll under wine, against the Linux terminal
# simulator on a pseudo-terminal that wine sees as a COM port.
#
#   bash tests/windows/run_wine_tests.sh NATIVE_BUILD WINDOWS_BUILD
#   e.g. bash tests/windows/run_wine_tests.sh build/dev build/win
#
# NATIVE_BUILD holds tools/sim/zarqo-sim, WINDOWS_BUILD the cross-built
# ZarqoSDK.dll. The script checks the DLL's export table, builds the Windows
# test program, sets up a wine prefix of its own in WINDOWS_BUILD/wineprefix
# (kept for the next run), starts the simulator, maps COM ports to
# pseudo-terminals, runs the program under wine, has the simulator send the
# card swipe when the program asks for it ("SWIPE <hex>"), then stops all it
# started. Needs: wine (wine64), mingw-w64, python3, cmake, ninja. No display.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
native=$(cd "${1:-build/dev}" && pwd)
windows=$(cd "${2:-build/win}" && pwd)

simulator=$native/tools/sim/zarqo-sim
dll=$windows/ZarqoSDK.dll
simulator_com=5  # the simulator
missing_com=9    # no device behind it
busy_com=7       # a pseudo-terminal another program holds exclusively

for needed in "$simulator" "$dll"; do
  [ -e "$needed" ] || { echo "run_wine_tests: $needed is missing (build it first)" >&2; exit 2; }
done
wine=$(command -v wine64 || command -v wine || true)
[ -n "$wine" ] || { echo "run_wine_tests: wine is not installed" >&2; exit 2; }

echo "== export table of $dll"
python3 "$here/check_dll_exports.py" "$dll"

echo "== Windows test program"
cmake -S "$here" -B "$windows/wine_test" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$windows/wine_test"
program=$windows/wine_test/zarqo_wine_test.exe

# Wine without a display, without the Mono and Gecko installers, and
# quiet. The prefix is built once and reused.
export WINEPREFIX=$windows/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=

# A process of this machine's root would open an exclusively held
# pseudo-terminal regardless (CAP_SYS_ADMIN passes TIOCEXCL); wine and its
# server run without that capability, as an ordinary user's would. Where the
# capability cannot be dropped the busy-port case is left out.
as_user() { "$@"; }
if [ "$(id -u)" = 0 ]; then
  drop=(setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin --)
  if "${drop[@]}" true 2>/dev/null; then
    as_user() { "${drop[@]}" "$@"; }
  else
    echo "run_wine_tests: cannot drop CAP_SYS_ADMIN: the busy-port case is left out"
    busy_com=0
  fi
fi

pids=()
cleanup() {
  set +e
  [ -n "${sim_in:-}" ] && { echo quit >&"$sim_in"; exec {sim_in}>&-; }
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  as_user wineserver -k 2>/dev/null
  [ -n "${ZARQO_KEEP_LOGS:-}" ] && cp -r "$work" "$windows/wine_logs"
  rm -rf "$work"
}
work=$(mktemp -d)
trap cleanup EXIT

echo "== wine prefix $WINEPREFIX"
as_user wineserver -k 2>/dev/null || true  # a server of an earlier run, with other capabilities
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  start=$(date +%s)
  as_user wineboot --init >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; exit 1; }
  as_user wineserver -w
  echo "prefix made in $(($(date +%s) - start)) s"
fi

echo "== simulator"
mkfifo "$work/sim.in"
"$simulator" --serial ${ZARQO_SIM_TRACE:+--trace} <"$work/sim.in" >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
exec {sim_in}>"$work/sim.in"
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
pty=$(head -n 1 "$work/sim.out")
[ -c "$pty" ] || { echo "run_wine_tests: the simulator gave no pseudo-terminal" >&2; cat "$work/sim.err" >&2; exit 1; }
echo "card insert" >&"$sim_in"
echo "simulator on $pty"

# A pseudo-terminal held open with TIOCEXCL: the "port another program holds".
python3 - "$work/busy.pty" <<'EOF' &
import fcntl, os, pty, sys, termios, time
master, slave = pty.openpty()
fcntl.ioctl(slave, termios.TIOCEXCL)
with open(sys.argv[1] + ".tmp", "w") as out:
    out.write(os.ttyname(slave))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(3600)
EOF
pids+=($!)
for _ in $(seq 100); do [ -s "$work/busy.pty" ] && break; sleep 0.1; done
busy_pty=$(cat "$work/busy.pty")

devices=$WINEPREFIX/dosdevices
ln -sfn "$pty" "$devices/com$simulator_com"
[ "$busy_com" = 0 ] || ln -sfn "$busy_pty" "$devices/com$busy_com"
rm -f "$devices/com$missing_com"

echo "== $program under wine"
start=$(date +%s)
set +e
as_user timeout 600 "$wine" "$program" "Z:${dll//\//\\}" \
  "$simulator_com" "$missing_com" "$busy_com" 2>"$work/wine.err" |
  while IFS= read -r line; do
    line=${line%$'\r'}
    echo "$line"
    case "$line" in
      "SWIPE "*) echo "swipe ${line#SWIPE }" >&"$sim_in" ;;
    esac
  done
status=${PIPESTATUS[0]}
set -e
echo "wine run took $(($(date +%s) - start)) s"
if [ "$status" != 0 ]; then
  echo "run_wine_tests: the test program failed ($status)" >&2
  sed -n '1,40p' "$work/wine.err" >&2
  sed -n '1,40p' "$work/sim.err" >&2
fi
exit "$status"
