#!/usr/bin/env bash
# Tests the cross-built ZarqoSDK.dll under wine, against the Linux terminal
# simulator on a pseudo-terminal that wine sees as a COM port.
#
#   bash tests/windows/run_wine_tests.sh NATIVE_BUILD WINDOWS_BUILD [x64|x86]
#   e.g. bash tests/windows/run_wine_tests.sh build/dev build/win
#        bash tests/windows/run_wine_tests.sh build/dev build/win32 x86
#
# NATIVE_BUILD holds tools/sim/zarqo-sim and tools/keytool/zarqo-keytool,
# WINDOWS_BUILD the cross-built ZarqoSDK.dll, its import library and
# libzarqo_core.a, for the machine named last (x64 unless told). The script
#   1. checks the DLL's machine type, export and import tables
#      (check_dll_exports.py); for x86 also that the header refuses a
#      callback declared without ZARQO_CALL (callback_declaration.c);
#   2. builds the Windows test programs with the cross toolchain of that
#      machine, and import_library_test once more the way Visual C++ links
#      (clang for the -windows-msvc target and lld-link, when both are there);
#   3. sets up a wine prefix of its own in WINDOWS_BUILD/wineprefix (kept for
#      the next run; no display, no Mono or Gecko);
#   4. runs hid_win32_pipe_test (the HID backend's transfers on a named pipe)
#      and import_library_test (both links);
#   5. starts the simulator with the public half of the test prompt key, maps
#      COM ports to pseudo-terminals and runs zarqo_wine_test and, for x86,
#      stdcall_caller_test, having the simulator send the card swipe when a
#      program prints "SWIPE <hex>", type the digits of a PIN-pad entry
#      when it prints "PIN <digits>" and pace its line as "LINE <words>"
#      says (its line command); a second simulator on a port of its own has
#      its cable pulled when zarqo_wine_test prints "UNPLUG"; then the
#      Windows archive's example read_card, which gets a swipe once it
#      prints "swipe a card...";
# then stops all it started and prints the totals as "N passed, M failed".
# Exit code 1 when anything failed. Needs wine (for x86 with wine32:i386),
# mingw-w64, python3, cmake, ninja; clang-14 and lld-14 for the Visual C++
# link. ZARQO_SIM_TRACE=1 traces the simulator's traffic, ZARQO_KEEP_LOGS=1
# keeps the logs in WINDOWS_BUILD/wine_logs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
native=$(cd "${1:-build/dev}" && pwd)
windows=$(cd "${2:-build/win}" && pwd)
machine=${3:-x64}
case "$machine" in
  x64) toolchain=$root/cmake/mingw-w64.cmake msvc_target=x86_64-pc-windows-msvc msvc_machine=x64
       mingw=x86_64-w64-mingw32 dlltool_machine=i386:x86-64 ;;
  x86) toolchain=$root/cmake/mingw-w64-i686.cmake msvc_target=i686-pc-windows-msvc msvc_machine=x86
       mingw=i686-w64-mingw32 dlltool_machine=i386 ;;
  *) echo "run_wine_tests: the machine is x64 or x86, not $machine" >&2; exit 2 ;;
esac

simulator=$native/tools/sim/zarqo-sim
keytool=$native/tools/keytool/zarqo-keytool
test_key=$root/tools/cli/test_key/test_prompt_key.pem
dll=$windows/ZarqoSDK.dll
simulator_com=5  # the simulator
busy_com=7       # a pseudo-terminal another program holds exclusively
missing_com=9    # no device behind it
unplug_com=6     # a second simulator, unplugged while the library listens

for needed in "$simulator" "$keytool" "$dll" "$windows/libZarqoSDK.dll.a" "$windows/libzarqo_core.a"; do
  [ -e "$needed" ] || { echo "run_wine_tests: $needed is missing (build it first)" >&2; exit 2; }
done
# Debian's wine starts 32-bit programs (with wine32:i386), wine64 only 64-bit ones.
if [ "$machine" = x86 ]; then
  wine=$(command -v wine || true)
else
  wine=$(command -v wine64 || command -v wine || true)
fi
[ -n "$wine" ] || { echo "run_wine_tests: wine is not installed" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  set +e
  if [ -n "${sim_in:-}" ]; then
    echo quit >&"$sim_in"
    exec {sim_in}>&-
  fi
  if [ -n "${unplug_in:-}" ]; then
    echo quit >&"$unplug_in"
    exec {unplug_in}>&-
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
      "PIN "*) [ -n "${sim_in:-}" ] && echo "pin complete ${line#PIN }" >&"$sim_in" ;;
      "LINE "*) [ -n "${sim_in:-}" ] && echo "line ${line#LINE }" >&"$sim_in" ;;
      UNPLUG) [ -n "${unplug_in:-}" ] && echo unplug >&"$unplug_in" ;;
      # The archive's example, listening for a card.
      "swipe a card...") [ -n "${sim_in:-}" ] && echo "swipe z01=4761739001010119=2512" >&"$sim_in" ;;
      [0-9]*" passed, "[0-9]*" failed")
        echo "$line" >"$work/summary"
        continue
        ;;
    esac
    echo "$line"
  done
}

# step NAME COMMAND...: runs one test program; a crash or a missing summary
# counts as one failure. So does a program wine did not start: without
# wine32:i386 a 32-bit program only makes wine print "wine32 is missing", and
# wine exits 0.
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
  if grep -q "wine32 is missing" "$work/$name.err"; then
    echo "run_wine_tests: wine cannot run 32-bit programs here (install wine32:i386)" >&2
    passed=0 failed=1
  fi
  echo "$name: $passed passed, $failed failed ($((SECONDS - started)) s)"
  if [ "$failed" != 0 ]; then sed -n '1,40p' "$work/$name.err" >&2; fi
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
}

# --- 1. Export table --------------------------------------------------------
step exports python3 "$here/check_dll_exports.py" "$dll" --machine "$machine" \
  --objdump "$mingw-objdump"

# --- 2. The header's callback types (x86) ------------------------------------
# A callback declared without ZARQO_CALL is diagnosed at compile time.
check_callback_declarations() {
  local source=$here/callback_declaration.c language compiler ok=0 bad=0
  local flags=(-fsyntax-only -Wall -Wextra -Werror -I"$root/include")
  for language in c c++; do
    compiler=$mingw-gcc-posix
    [ "$language" = c++ ] && compiler=$mingw-g++-posix
    if "$compiler" -x "$language" "${flags[@]}" "$source" 2>"$work/callbacks.err"; then
      echo "ok   $language: callbacks declared ZARQO_CALL compile clean"
      ok=$((ok + 1))
    else
      echo "FAIL $language: callbacks declared ZARQO_CALL do not compile"
      cat "$work/callbacks.err"
      bad=$((bad + 1))
    fi
    if ! "$compiler" -x "$language" "${flags[@]}" -DZARQO_TEST_CALLBACK_WITHOUT_CONVENTION \
         "$source" 2>"$work/callbacks.err" && grep -q MsrCallback "$work/callbacks.err"; then
      echo "ok   $language: a callback without ZARQO_CALL is refused"
      ok=$((ok + 1))
    else
      echo "FAIL $language: a callback without ZARQO_CALL is accepted"
      bad=$((bad + 1))
    fi
  done
  echo "$ok passed, $bad failed"
  [ "$bad" = 0 ]
}
if [ "$machine" = x86 ]; then step callback_declarations check_callback_declarations; fi

# --- 3. The Windows test programs -------------------------------------------
echo "== building the Windows test programs"
cmake -S "$here" -B "$windows/wine_test" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZARQO_WINDOWS_BUILD="$windows" >/dev/null
cmake --build "$windows/wine_test"
# The programs that link the import library run beside the DLL.
cp "$dll" "$windows/wine_test/"

# import_library_test as Visual C++ builds it: the -windows-msvc target, no C
# runtime and no SDK header, linked by lld-link against an import library in
# the format lib.exe writes (llvm-dlltool from the DLL's export table;
# kernel32's three functions from a table of their own), and once more
# against the mingw import library the build makes. That one has no
# safe-exception-handler mark, which the 32-bit link then must not ask for.
msvc_tests=()
llvm_bin=/usr/lib/llvm-14/bin
if [ -x "$llvm_bin/clang" ] && [ -x "$llvm_bin/lld-link" ] && [ -x "$llvm_bin/llvm-dlltool" ]; then
  msvc=$windows/wine_test/msvc
  mkdir -p "$msvc"
  exports_def=$root/src/api/ZarqoSDK.def
  [ "$machine" = x86 ] && exports_def=$windows/ZarqoSDK-x86.def
  "$llvm_bin/llvm-dlltool" -m "$dlltool_machine" -k -d "$exports_def" -l "$msvc/ZarqoSDK.lib"
  # 32-bit names carry their argument bytes, as the functions' symbols do.
  if [ "$machine" = x86 ]; then
    kernel32=("GetStdHandle@4" "WriteFile@20" "ExitProcess@4")
  else
    kernel32=(GetStdHandle WriteFile ExitProcess)
  fi
  printf 'LIBRARY KERNEL32.dll\nEXPORTS\n' >"$msvc/kernel32.def"
  printf '  %s\n' "${kernel32[@]}" >>"$msvc/kernel32.def"
  "$llvm_bin/llvm-dlltool" -m "$dlltool_machine" -k -d "$msvc/kernel32.def" -l "$msvc/kernel32.lib"
  "$llvm_bin/clang" --target="$msvc_target" -ffreestanding -fno-stack-protector -Wall -Wextra \
    -Werror -DZARQO_NO_C_RUNTIME -I"$root/include" -c "$here/import_library_test.c" \
    -o "$msvc/import_library_test.obj"
  msvc_link=("$llvm_bin/lld-link" /nologo /entry:Start /subsystem:console /nodefaultlib
             /machine:"$msvc_machine" "$msvc/import_library_test.obj" "$msvc/kernel32.lib")
  # /safeseh is what 32-bit Visual C++ projects link with by default.
  safeseh=()
  no_safeseh=()
  [ "$machine" = x86 ] && safeseh=(/safeseh) && no_safeseh=(/safeseh:no)
  "${msvc_link[@]}" "${safeseh[@]}" "$msvc/ZarqoSDK.lib" /out:"$windows/wine_test/import_library_test_msvc.exe"
  "${msvc_link[@]}" "${no_safeseh[@]}" "$windows/libZarqoSDK.dll.a" \
    /out:"$windows/wine_test/import_library_test_msvc_mingw_lib.exe"
  msvc_tests=(import_library_test_msvc import_library_test_msvc_mingw_lib)
else
  echo "run_wine_tests: no clang-14, lld-14 and llvm-14: the Visual C++ link is left out"
fi

# --- 4. Wine ----------------------------------------------------------------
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

# --- 5. The HID backend on a named pipe --------------------------------------
step hid_win32_pipe_test as_user timeout 300 "$wine" "$windows/wine_test/hid_win32_pipe_test.exe"

# --- 6. The import library, linked the mingw way and the Visual C++ way ------
step import_library_test as_user timeout 120 "$wine" "$windows/wine_test/import_library_test.exe"
for name in "${msvc_tests[@]}"; do
  step "$name" as_user timeout 120 "$wine" "$windows/wine_test/$name.exe"
done

# --- 7. The DLL against the simulator ---------------------------------------
# The simulator verifies the signed prompts with the test key's public half.
"$keytool" public "$test_key" "$work/test_key_public.pem" >/dev/null
# start_simulator NAME: a simulator whose commands go to $work/NAME.in and
# whose output is $work/NAME.out and .err.
start_simulator() {
  local name=$1
  mkfifo "$work/$name.in"
  "$simulator" --serial --public-key "$work/test_key_public.pem" ${ZARQO_SIM_TRACE:+--trace} \
    <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
}
# wait_for_simulator NAME: prints its pseudo-terminal once it has one; fails
# when it gives none.
wait_for_simulator() {
  local name=$1 pty
  for _ in $(seq 100); do [ -s "$work/$name.out" ] && break; sleep 0.1; done
  pty=$(head -n 1 "$work/$name.out")
  if [ ! -c "$pty" ]; then
    echo "run_wine_tests: the simulator gave no pseudo-terminal" >&2
    cat "$work/$name.err" >&2
    return 1
  fi
  echo "$pty"
}
start_simulator sim
exec {sim_in}>"$work/sim.in"
start_simulator unplug
exec {unplug_in}>"$work/unplug.in"
pty=$(wait_for_simulator sim) || exit 1
unplug_pty=$(wait_for_simulator unplug) || exit 1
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
ln -sfn "$unplug_pty" "$devices/com$unplug_com"
if [ "$busy_com" != 0 ]; then ln -sfn "$(cat "$work/busy.pty")" "$devices/com$busy_com"; fi
rm -f "$devices/com$missing_com"

step zarqo_wine_test as_user timeout 600 "$wine" "$windows/wine_test/zarqo_wine_test.exe" \
  "Z:${dll//\//\\}" "$simulator_com" "$missing_com" "$busy_com" "$unplug_com"
if [ "$machine" = x86 ]; then
  step stdcall_caller_test as_user timeout 300 "$wine" "$windows/wine_test/stdcall_caller_test.exe" \
    "Z:${dll//\//\\}" "$simulator_com"
fi

# The Windows archive's example program: firmware version, a message, one
# swipe (follow swipes once the program says it listens).
run_read_card() {
  local status
  as_user timeout 120 "$wine" "$windows/wine_test/read_card.exe" "$simulator_com" |
    tee "$work/read_card.out"
  status=${PIPESTATUS[0]}
  if [ "$status" = 0 ] && grep -q "swipe of kind 2, 25 bytes" "$work/read_card.out"; then
    echo "1 passed, 0 failed"
  else
    echo "0 passed, 1 failed"
  fi
}
step read_card_example run_read_card

echo "$total_passed passed, $total_failed failed"
[ "$total_failed" = 0 ]
