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

# The signing ratio once more on each other kernel the processor runs,
# against OpenSSL on the matching path: the BMI2 and ADX kernel with
# OpenSSL's AVX-512 code masked off (AVX512F, DQ, IFMA, CD, BW and VL in the
# second capability word; OpenSSL then runs MULX, ADCX and ADOX), the
# portable one with BMI2 and ADX masked as well, the 256-bit IFMA kernel
# (where the 512-bit one is selected) against OpenSSL's default path. The
# first run above used the kernel the library selects and OpenSSL's default
# path. All have the same target.
if [ -x "$build/bench/signing_bench" ]; then
  selected=$("$build/bench/signing_bench" --list-kernels | tail -n 1)
  for kernel in $("$build/bench/signing_bench" --list-kernels); do
    case $kernel in
      "$selected") continue ;;
      bmi2_adx) mask=":~0xd0230000" suffix=without-avx512 ;;
      portable) mask=":~0xd02b0100" suffix=without-avx512-bmi2-adx ;;
      ifma) mask="" suffix=default ;;
      *) continue ;;
    esac
    name=signing_bench-$kernel-$suffix
    echo "== $name"
    env ${mask:+OPENSSL_ia32cap="$mask"} "$build/bench/signing_bench" --kernel="$kernel" \
      --benchmark_out="$build/results/$name.json" --benchmark_out_format=json |
      tee "$build/results/$name.txt"
  done
fi

python3 "$root/bench/summary.py" "$build/results"
