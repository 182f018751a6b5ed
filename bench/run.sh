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
# against OpenSSL on the matching path, set by masking OpenSSL's second
# capability word (CPUID leaf 7's EBX): the BMI2 and ADX kernel with
# OpenSSL's AVX-512 code masked (AVX512F, DQ, IFMA, CD, BW and VL; OpenSSL
# then runs MULX, ADCX and ADOX); the BMI2 kernel without ADX with ADX
# masked as well, so that OpenSSL runs what it runs on such a processor
# (Haswell-class): its AVX2 code for 1024-bit primes; the kernel on the base
# x86-64 instructions with BMI2, ADX and AVX2 masked as well, so that
# OpenSSL runs its MUL and ADC code (with AVX2 and without both BMI2 and
# ADX it takes its AVX2 code for 1024-bit primes instead). Those rows have
# the target. Printed for information, without a target (a run name ending
# in -info): the base kernel against OpenSSL's AVX2 code (the BMI2 kernel's
# row is the one for such processors), and the portable kernel, the plain
# C++ reference that is selected only in builds without an assembly kernel,
# against the MUL and ADC code. Where the 512-bit IFMA kernel is selected,
# the 256-bit one against OpenSSL's default path too. The first run above
# used the kernel the library selects and OpenSSL's default path.
if [ -x "$build/bench/signing_bench" ]; then
  selected=$("$build/bench/signing_bench" --list-kernels | tail -n 1)
  for kernel in $("$build/bench/signing_bench" --list-kernels); do
    case $kernel in
      "$selected") continue ;;
      bmi2_adx) runs="without-avx512=:~0xd0230000" ;;
      bmi2_mul) runs="without-avx512-adx=:~0xd02b0000" ;;
      x86_64_mul) runs="without-avx512-bmi2-adx-avx2=:~0xd02b0120
                        without-avx512-bmi2-adx-info=:~0xd02b0100" ;;
      portable) runs="without-avx512-bmi2-adx-avx2-info=:~0xd02b0120" ;;
      ifma) runs="default=" ;;
      *) continue ;;
    esac
    for run in $runs; do
      name=signing_bench-$kernel-${run%%=*}
      echo "== $name"
      mask=${run#*=}
      # An empty mask leaves OpenSSL's own choice (OPENSSL_ia32cap unset).
      env ${mask:+OPENSSL_ia32cap="$mask"} "$build/bench/signing_bench" --kernel="$kernel" \
        --benchmark_out="$build/results/$name.json" --benchmark_out_format=json |
        tee "$build/results/$name.txt"
    done
  done
fi

# The timing test of signing once more on each other kernel the processor
# runs (the first run above used the selected one).
if [ -x "$build/bench/signing_timing_bench" ] && [ -x "$build/bench/signing_bench" ]; then
  for kernel in $("$build/bench/signing_bench" --list-kernels); do
    [ "$kernel" = "$selected" ] && continue
    name=signing_timing_bench-$kernel
    echo "== $name"
    "$build/bench/signing_timing_bench" --kernel="$kernel" \
      --benchmark_out="$build/results/$name.json" --benchmark_out_format=json |
      tee "$build/results/$name.txt"
  done
fi

python3 "$root/bench/summary.py" "$build/results"
