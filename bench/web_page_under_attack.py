#!/usr/bin/python3
"""How the simulator's page holds up when one local client would hold its server.

From the page's own address, in a process of its own (tests/web/page_attacks.py):
60 connections trickling request heads, or bodies of 200 bytes over 2.6 s
request after request, or chunked bodies of 256 MiB one after another, with the
token and without. Under each, a new page in headless Chromium is opened and
a command sent from it; measured: the time from opening until the page is
live and the command has shown, and how far the server's resident memory
rose above its idle figure. On the serial link (zarqo-sim --web) and on the
HID link (the library copy whose HID device is the simulator). Uses a dev
build's artifacts (tests/web needs the tests built):

    /usr/bin/python3 bench/web_page_under_attack.py [build folder]   default: build/dev

Prints the worst of 3 runs per attack and link; the targets are a page live
within 1 s and memory within 8 MB of idle. Exits 1 when one is missed.
"""

import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
RUNS = 3
TARGET_SECONDS = 1.0
TARGET_KIB = 8 * 1024
ATTACKS = ["heads", "bodies", "chunked", "chunked with the token"]


def measure(transport):
    sys.path.insert(0, str(ROOT / "tests" / "web"))
    import page_harness

    app = page_harness.Application(transport, tempfile.mkdtemp(prefix="zarqo-web-bench-"))
    passed = True
    try:
        for attack in ATTACKS:
            worst_seconds, worst_kib = 0.0, 0
            for _ in range(RUNS):
                seconds, kib = one_run(page_harness, app, attack)
                worst_seconds, worst_kib = max(worst_seconds, seconds), max(worst_kib, kib)
            verdict = "pass" if worst_seconds < TARGET_SECONDS and worst_kib < TARGET_KIB else "FAIL"
            passed &= verdict == "pass"
            print("web page under %-22s %-6s live after %5.2f s  memory +%5d KiB"
                  "  target < %.0f s, < %d KiB  %s"
                  % (attack, transport, worst_seconds, worst_kib, TARGET_SECONDS, TARGET_KIB,
                     verdict))
    finally:
        app.close()
    return passed


def one_run(page_harness, app, attack):
    token = page_harness.token_of(app.url)
    page = page_harness.Browser()  # started before the clock
    idle = page_harness.resident_kib(app.server_pid())
    arguments = [app.url, attack.split()[0]] + ([token] if attack.endswith("token") else [])
    flood = subprocess.Popen([sys.executable, str(ROOT / "tests/web/page_attacks.py")] + arguments,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        flood.stdout.readline()
        time.sleep(1)
        start = time.monotonic()
        page.open(app.url)
        page_harness.command(app.url, token, "card", "insert")
        page.wait_for(lambda d: d.find_element("id", "icc-state").text == "card in")
        seconds = time.monotonic() - start
        time.sleep(1)
        kib = page_harness.resident_kib(app.server_pid()) - idle
    finally:
        page.quit()
        flood.communicate(timeout=120)
        page_harness.command(app.url, token, "card", "remove")
    return seconds, kib


if __name__ == "__main__":
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    import web_bench
    sys.exit(web_bench.main(__file__, measure))
