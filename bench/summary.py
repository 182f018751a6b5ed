#!/usr/bin/env python3
"""Prints one table from the JSON results of the benchmark programs.

A benchmark with a target reports the counters figure, target, at_least and
pass; one with the counter reference is shown for reading the others by. The
signing benchmark is summarised from its two timings: SignPrompt over OpenSSL's
raw private-key operation on the same key, with the bit-identity check it
prints, once per kernel the processor runs: the selected one against OpenSSL's
default path, the others against OpenSSL with the code of the faster kernels
masked (the runs named ...-without-avx512, ...-without-avx512-adx,
...-without-avx512-bmi2-adx-avx2 and ...-without-avx512-bmi2-adx), all with
the same target but for the runs whose name ends in -info, which are shown for
information; each row names the Montgomery kernel SignPrompt ran on. A result file named after a program and
a kernel (signing_timing_bench-x86_64_mul) names that kernel in its rows.
Exits 1 when a target is missed or a benchmark failed.
"""
import json
import pathlib
import sys

SIGNING_TARGET = 1.0
# The runs on OpenSSL with some of its code masked, by the end of their name.
MASKED_PATHS = (("-without-avx512-bmi2-adx-avx2", "without AVX-512, BMI2, ADX and AVX2 (MUL, ADC)"),
                ("-without-avx512-bmi2-adx", "without AVX-512, BMI2 and ADX (its AVX2 code)"),
                ("-without-avx512-adx", "without AVX-512 and ADX (its AVX2 code)"),
                ("-without-avx512", "without AVX-512"))
INFORMATION = "-info"
# Programs whose result files may carry a kernel's name after theirs.
PER_KERNEL = ("signing_timing_bench",)


def rows_of(results):
    rows, failed = [], False
    for path in sorted(results.glob("*.json")):
        runs = json.loads(path.read_text()).get("benchmarks", [])
        kernel = next((path.stem[len(p) + 1:] for p in PER_KERNEL
                       if path.stem.startswith(p + "-")), "")
        for run in runs:
            name = run["run_name"].split("/")[0] + (f" ({kernel} kernel)" if kernel else "")
            if run.get("error_occurred"):
                rows.append((name, "error: " + run.get("error_message", ""), "", "FAIL"))
                failed = True
            elif "figure" in run:
                goal = ">=" if run.get("at_least") else "<="
                verdict = "pass" if run.get("pass") else "FAIL"
                failed |= verdict == "FAIL"
                rows.append((name, f"{run['figure']:.4g} {run.get('label', '')}",
                             f"{goal} {run['target']:.4g}", verdict))
            elif "reference" in run:
                rows.append((name, f"{run['reference']:.4g} {run.get('label', '')}",
                             "(reference)", ""))
        signing = signing_row(path, runs)
        if signing:
            rows.append(signing)
            failed |= signing[3] == "FAIL"
    return rows, failed


def signing_row(path, runs):
    # The median of the repetitions where there are several, else the run.
    times = {r["run_name"].split("/")[0]: r["real_time"] for r in runs
             if r.get("run_type") == "iteration" and not r.get("error_occurred")}
    times.update({r["run_name"].split("/")[0]: r["real_time"] for r in runs
                  if r.get("run_type") == "aggregate" and r.get("aggregate_name") == "median"})
    ours, reference = times.get("BM_SignPrompt"), times.get("BM_OpenSslPrivateRaw")
    if ours is None or reference is None:
        return None
    text = path.with_suffix(".txt")
    printed = text.read_text() if text.exists() else ""
    identical = "results identical to OpenSSL: yes" in printed
    kernel = next((line.split(":", 1)[1].strip() for line in printed.splitlines()
                   if line.startswith("Montgomery kernel:")), "?")
    ratio = ours / reference
    # The paired rounds, where they ran, give the steadier figure.
    paired = [r for r in runs if r["run_name"].startswith("BM_SigningRatio")
              and "ratio" in r and not r.get("error_occurred")]
    if paired:
        ratio, ours, reference = paired[0]["ratio"], paired[0]["ours_us"], paired[0]["openssl_us"]
        runs = [{"time_unit": "us"}]
    unit = runs[0].get("time_unit", "")
    figure = (f"{ratio:.3g} x OpenSSL ({ours:.0f} vs {reference:.0f} {unit}; "
              f"bit-identical: {'yes' if identical else 'NO'})")
    information = path.stem.endswith(INFORMATION)
    stem = path.stem[:-len(INFORMATION)] if information else path.stem
    path_name = next((text for suffix, text in MASKED_PATHS if stem.endswith(suffix)),
                     "default path")
    name = f"SignPrompt ({kernel} kernel) / OpenSSL {path_name}"
    if information:
        return (name, figure, "(information)", "" if identical else "FAIL")
    verdict = "pass" if identical and ratio <= SIGNING_TARGET else "FAIL"
    return (name, figure, f"<= {SIGNING_TARGET}", verdict)


def main():
    results = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/bench/results")
    rows, failed = rows_of(results)
    header = ("benchmark", "figure", "target", "result")
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(4)]
    line = "  ".join("{:<%d}" % w for w in widths)
    print()
    print(line.format(*header))
    print(line.format(*("-" * w for w in widths)))
    for row in rows:
        print(line.format(*row))
    return 1 if failed or not rows else 0


if __name__ == "__main__":
    sys.exit(main())
