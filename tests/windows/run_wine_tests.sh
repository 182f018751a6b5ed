#!/usr/bin/env bash
# Tests the cross-built ZarqoSDK.dll under wine, against the Linux terminal
# simulator on a pseudo-terminal that wine sees as a COM port.
#
#   bash tests/windows/run_wine_tests.sh NATIVE_BUILD WINDOWS_BUILD
#   e.g. bash tests/windows/run_wine_tests.sh build/dev build/win
#
# NATIVE_BUILD holds tools/sim/zarqo-sim, WINDOWS_BUILD the cross-built
# ZarqoSDK.dll and libzarqo_core.a. The script
#   1. checks the DLL's export and import tables (check_dll_exports.py);
#   2. builds the Windows test programs with the cross toolchain;
#   3. sets up a wine prefix of its own in WINDOWS_BUILD/wineprefix (kept for
#      the next run; no display, no Mono or Gecko);
#   4. runs hid_win32_pipe_test (the HID backend's transfers on a named pipe);
#   5. starts the simulator, maps COM ports to pseudo-terminals and runs
#      zarqo_wine_test, having the simulator send the card swipe whenever the
#      program asks for it with a line "SWIPE <hex>";
# then stops all it started and prints the totals as "N passed, M failed".
# Exit code 1 when anything failed. Needs wine, mingw-w64, python3, cmake,
# ninja. ZARQO_SIM_TRACE=1 traces the simulator's traffic, ZARQO_KEEP_LOGS=1
# keeps the logs in WINDOWS_BUILD/wine_logs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
native=$(cd "${1:-build/dev}" && pwd)
windows=$(cd "${2:-build/win}" && pwd)

simulator=$native/tools/sim/zarqo-sim
dll=$windows/ZarqoSDK.dll
simulator_com=5  # the simulator
busy_com=7       # a pseudo-terminal another program holds exclusively
missing_com=9    # no device behind it

for needed in "$simulator" "$dll" "$windows/libzarqo_core.a"; do
  [ -e "$needed" ] || { echo "run_wine_tests: $needed is missing (build it first)" >&2; exit 2; }
done
wine=$(command -v wine64 || command -v wine || true)
[ -n "$wine" ] || { echo "run_wine_tests: wine is not installed" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  set +e
  if [ -n "${sim_in:-}" ]; then
    echo quit >&"$sim_in"
    exec {sim_in}>&-
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  [ -d "${WINEPREFIX:-}" ] && as_user wineserver -k 2>/dev/null
  if [ -n "${ZARQO_KEEP_LOGS:-}" ]; then
    rm -rf "$windows/wine_logs" && cp -r "$work" "$windows/wine_logs"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
as_user() { "$@"; }

# --- Steps and their totals -------------------------------------------------
total_passed=0
total_failed=0

# Echoes a step's output, answers its swipe requests and keeps its
# "N passed, M failed" line for the totals.
follow() {
  local line
  while IFS= read -r line; do
    line=${line%$'\r'}
    case "$line" in
      "SWIPE "*) [ -n "${sim_in:-}" ] && echo "swipe ${line#SWIPE }" >&"$sim_in" ;;
      [0-9]*" passed, "[0-9]*" failed")
        echo "$line" >"$work/summary"
        continue
        ;;
    esac
    echo "$line"
  done
}

# step NAME COMMAND...: runs one test program; a crash or a missing summary
# counts as one failure.
step() {
  local name=$1 status passed=0 failed=1 started=$SECONDS
  shift
  echo "== $name"
  rm -f "$work/summary"
  set +e
  "$@" 2>"$work/$name.err" | follow
  status=${PIPESTATUS[0]}
  set -e
  if [ -f "$work/summary" ]; then
    read -r passed _ failed _ <"$work/summary"
  fi
  if [ "$status" != 0 ] && [ "$failed" = 0 ]; then failed=1; fi
  echo "$name: $passed passed, $failed failed ($((SECONDS - started)) s)"
  if [ "$failed" != 0 ]; then sed -n '1,40p' "$work/$name.err" >&2; fi
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
}

# --- 1. Export table --------------------------------------------------------
step exports python3 "$here/check_dll_exports.py" "$dll"

# --- 2. The Windows test programs -------------------------------------------
echo "== building the Windows test programs"
cmake -S "$here" -B "$windows/wine_test" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DZARQO_WINDOWS_BUILD="$windows" >/dev/null
cmake --build "$windows/wine_test"

# --- 3. Wine ----------------------------------------------------------------
export WINEPREFIX=$windows/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=

# A process of this machine's root would open an exclusively held
# pseudo-terminal regardless (CAP_SYS_ADMIN passes TIOCEXCL); wine and its
# server run without that capability, as an ordinary user's would. Where the
# capability cannot be dropped the busy-port case is left out.
if [ "$(id -u)" = 0 ]; then
  drop=(setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin --)
  if "${drop[@]}" true 2>/dev/null; then
    as_user() { "${drop[@]}" "$@"; }
  else
    echo "run_wine_tests: cannot drop CAP_SYS_ADMIN: the busy-port case is left out"
    busy_com=0
  fi
fi

echo "== wine prefix $WINEPREFIX"
as_user wineserver -k 2>/dev/null || true # a server of an earlier run, with other capabilities
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  started=$SECONDS
  as_user wineboot --init >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; exit 1; }
  as_user wineserver -w
  echo "prefix made in $((SECONDS - started)) s"
fi

# --- 4. The HID backend on a named pipe --------------------------------------
step hid_win32_pipe_test as_user timeout 300 "$wine" "$windows/wine_test/hid_win32_pipe_test.exe"

# --- 5. The DLL against the simulator ---------------------------------------
mkfifo "$work/sim.in"
"$simulator" --serial ${ZARQO_SIM_TRACE:+--trace} <"$work/sim.in" >"$work/sim.out" \
  2>"$work/sim.err" &
pids+=($!)
exec {sim_in}>"$work/sim.in"
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
pty=$(head -n 1 "$work/sim.out")
if [ ! -c "$pty" ]; then
  echo "run_wine_tests: the simulator gave no pseudo-terminal" >&2
  cat "$work/sim.err" >&2
  exit 1
fi
echo "card insert" >&"$sim_in"
echo "simulator on $pty"

# The port another program holds: a pseudo-terminal kept open with TIOCEXCL.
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

devices=$WINEPREFIX/dosdevices
ln -sfn "$pty" "$devices/com$simulator_com"
if [ "$busy_com" != 0 ]; then ln -sfn "$(cat "$work/busy.pty")" "$devices/com$busy_com"; fi
rm -f "$devices/com$missing_com"

step zarqo_wine_test as_user timeout 600 "$wine" "$windows/wine_test/zarqo_wine_test.exe" \
  "Z:${dll//\//\\}" "$simulator_com" "$missing_com" "$busy_com"

echo "$total_passed passed, $total_failed failed"
[ "$total_failed" = 0 ]
