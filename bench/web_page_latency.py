#!/usr/bin/python3
"""How long the simulator's page takes to show a display text the application set.

From the start of the application's display call (the shared library through
the Python binding) to the moment the page's display element holds the text,
read from the page's own clock, in headless Chromium; on the serial link
(zarqo-sim --web) and on the HID link (the library copy whose HID device is the
simulator). Uses a dev build's artifacts (tests/web needs the tests built):

    /usr/bin/python3 bench/web_page_latency.py [build folder]   default: build/dev

Prints the median and the 95th percentile of 50 updates per link; the target
is a median under 200 ms. Exits 1 when it is missed.
"""

import pathlib
import statistics
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
COUNT = 50
TARGET_MS = 200.0


def measure(transport):
    sys.path.insert(0, str(ROOT / "tests" / "web"))
    import page_harness

    app = page_harness.Application(transport, tempfile.mkdtemp(prefix="zarqo-web-bench-"))
    browser = page_harness.Browser()
    try:
        browser.open(app.url)
        page_harness.display_latency(browser, app.session, "warm-up")
        figures = sorted(page_harness.display_latency(browser, app.session, "Update %d" % i) * 1000
                         for i in range(COUNT))
    finally:
        browser.quit()
        app.close()
    median = statistics.median(figures)
    p95 = figures[int(0.95 * (len(figures) - 1))]
    verdict = "pass" if median < TARGET_MS else "FAIL"
    print("web page display latency, %-6s median %6.1f ms  p95 %6.1f ms  target < %.0f ms  %s"
          % (transport, median, p95, TARGET_MS, verdict))
    return median < TARGET_MS


if __name__ == "__main__":
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    import web_bench
    sys.exit(web_bench.main(__file__, measure))
