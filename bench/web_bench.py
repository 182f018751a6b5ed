"""What the page benchmarks share: each link measured in a process of its own
(the library keeps one session per process), against a dev build's artifacts."""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def main(script, measure):
    """Runs measure(transport) when called back for one link, else once per link."""
    if len(sys.argv) > 2 and sys.argv[1] == "--transport":
        return 0 if measure(sys.argv[2]) else 1
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "dev").resolve()
    environment = dict(os.environ,
                       ZARQO_LIBRARY=str(build / "libZarqoSDK.so"),
                       ZARQO_HID_LIBRARY=str(build / "tests/web/libZarqoSDK_simulated_hid.so"),
                       ZARQO_SIM=str(build / "tools/sim/zarqo-sim"),
                       ZARQO_COM_DEVICE_FORMAT=str(build / "com" / "COM%d"),
                       ZARQO_TEST_KEY=str(ROOT / "tools/cli/test_key/test_prompt_key.bin"),
                       ZARQO_BINDING=str(ROOT / "bindings" / "python"))
    failed = 0
    for transport in ("serial", "hid"):
        failed |= subprocess.call([sys.executable, script, "--transport", transport], env=environment)
    return failed
