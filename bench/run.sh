#!/usr/bin/env bash
# Builds the benchmarks in Release, runs every bench/*_bench program once and
# prints one summary table (figure, target, pass/fail). Exits 1 when a target
# is missed. Results (console text and JSON) stay in <build>/results.
#   bench/run.sh [build folder]        default: build/bench
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZARQO_BUILD_TESTS=OFF -DZARQO_BUILD_TOOLS=ON -DZARQO_BUILD_BENCH=ON \
  -DZARQO_COM_DEVICE_FORMAT="$build/com/COM%d" >/dev/null
cmake --build "$build"
mkdir -p "$build/com" "$build/results"
rm -f "$build"/results/*

shopt -s nullglob
programs=("$build"/bench/*_bench)
if [ ${#programs[@]} -eq 0 ]; then
  echo "no benchmark programs were built (is Google Benchmark installed?)" >&2
  exit 1
fi
for program in "${programs[@]}"; do
  name=$(basename "$program")
  echo "== $name"
  "$program" --benchmark_out="$build/results/$name.json" --benchmark_out_format=json |
    tee "$build/results/$name.txt"
done

# The signing ratio once more on the portable kernel, with OpenSSL's AVX-512
# code masked off (AVX512F, DQ, IFMA, CD, BW and VL in the second capability
# word); the first run above used the kernel the library selects and
# OpenSSL's default path. Both have the same target.
if [ -x "$build/bench/signing_bench" ]; then
  name=signing_bench-without-avx512
  echo "== $name"
  OPENSSL_ia32cap=":~0xd0230000" "$build/bench/signing_bench" --kernel=portable \
    --benchmark_out="$build/results/$name.json" --benchmark_out_format=json |
    tee "$build/results/$name.txt"
fi

python3 "$root/bench/summary.py" "$build/results"
