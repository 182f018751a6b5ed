#!/usr/bin/env bash
# Configures this source tree with one dependency hidden at a time
# (CMAKE_DISABLE_FIND_PACKAGE_<name>): what the build cannot do without stops
# the configure naming its Debian package; a test group that needs it is left
# out and listed.
#   bash tests/configure_reports_test.sh SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER
set -uo pipefail
source_dir=$1 work=$2 cc=$3 cxx=$4
failures=0 passes=0

# case HIDDEN EXPECTED_STATUS TEXT...: configure without HIDDEN; each TEXT
# must appear in the output.
case_() {
  local hidden=$1 expected=$2 out status text ok=1
  shift 2
  rm -rf "$work/$hidden"
  out=$(cmake -S "$source_dir" -B "$work/$hidden" -G Ninja -DCMAKE_C_COMPILER="$cc" \
          -DCMAKE_CXX_COMPILER="$cxx" -DZARQO_BUILD_BENCH=OFF \
          -DZARQO_COM_DEVICE_FORMAT="$work/com/COM%d" \
          -DCMAKE_DISABLE_FIND_PACKAGE_"$hidden"=ON 2>&1)
  status=$?
  if [ "$expected" = fails ] && [ $status -eq 0 ]; then ok=0; echo "FAIL: without $hidden it configured"; fi
  if [ "$expected" = succeeds ] && [ $status -ne 0 ]; then ok=0; echo "FAIL: without $hidden it stopped"; fi
  for text in "$@"; do
    # cmake wraps messages: compare with runs of white space joined.
    if ! tr -s ' \n' '  ' <<<"$out" | grep -qF -- "$text"; then
      ok=0; echo "FAIL: without $hidden the output does not say: $text"
    fi
  done
  if [ $ok -eq 1 ]; then passes=$((passes + 1)); else failures=$((failures + 1)); echo "$out" | tail -n 30; fi
  rm -rf "$work/$hidden"
}

case_ CLI11 fails "The command-line tool zarqo needs Debian's libcli11-dev"
case_ OpenSSL fails "needs Debian's libssl-dev"
case_ GTest succeeds "Left out for missing packages" \
  "the test program (all unit and end-to-end tests) (needs libgtest-dev libgmock-dev)"
case_ nlohmann_json fails "The terminal simulator (wire recordings) needs Debian's nlohmann-json3-dev"

echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
