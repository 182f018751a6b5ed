"""The simulator's page in headless Chromium, with the application beside it.

The application is the shared library through the Python binding. On the
serial link the simulator is zarqo-sim --serial --web, linked as a free COMn;
on the HID link it is built into a copy of the library whose HID device is the
simulator (libZarqoSDK_simulated_hid.so), which serves the page itself.

Environment (set by the ctest registration in tests/web/CMakeLists.txt):
ZARQO_LIBRARY, ZARQO_HID_LIBRARY, ZARQO_SIM, ZARQO_COM_DEVICE_FORMAT,
ZARQO_TEST_KEY, ZARQO_BINDING (the binding's folder).
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM_FLAGS = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--window-size=1440,960",
]


def missing_prerequisites():
    """Why the browser tests cannot run here, or None."""
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return path + " is missing (Debian: chromium, chromium-driver)"
    for module, package in (("pytest", "python3-pytest"), ("selenium", "python3-selenium"),
                            ("PIL", "python3-pil")):
        try:
            __import__(module)
        except ImportError:
            return "%s is missing for %s (Debian: %s)" % (module, sys.executable, package)
    return None


def setting(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(name + " is not set (run through ctest)")
    return value


def import_binding():
    sys.path.insert(0, setting("ZARQO_BINDING"))
    sys.path.insert(0, str(pathlib.Path(setting("ZARQO_BINDING")) / "tests"))
    import zarqo
    return zarqo


def public_key_file(folder):
    """The test key's public half as two lines of hex, for the simulator."""
    record = pathlib.Path(setting("ZARQO_TEST_KEY")).read_bytes()
    path = pathlib.Path(folder) / "public_key.txt"
    path.write_text(record[2:258].hex() + "\n" + record[258:514].hex() + "\n")
    return str(path)


class Application:
    """The library, opened on one link, and the page's address."""

    def __init__(self, transport, folder):
        self.zarqo = import_binding()
        self.transport = transport
        self.simulator = None
        key = public_key_file(folder)
        if transport == "serial":
            from conftest import Simulator

            class WebSimulator(Simulator):
                """zarqo-sim linking its own COM port, the first one free, so that
                the page names it; a number another test holds ends it at once."""

                def __init__(self, executable, com_format):
                    folder = os.path.dirname(com_format % 1)
                    for port in range(1, 101):
                        self.process = subprocess.Popen(
                            [executable, "--serial", "--public-key", key, "--web", "127.0.0.1:0",
                             "--link-com", str(port), "--com-dir", folder],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
                        self.slave = self.process.stdout.readline().strip()
                        if self.process.stdout.readline().startswith("COM port %d: " % port):
                            self.url = page_address(self.process.stdout.readline().strip())
                            self.link, self.port = com_format % port, port
                            return
                        self.process.wait(30)
                    raise RuntimeError("no free COM port link in " + folder)

                def stop(self):
                    try:
                        self.process.stdin.write("quit\n")
                        self.process.stdin.flush()
                        self.process.wait(timeout=10)
                    except (BrokenPipeError, subprocess.TimeoutExpired):
                        self.process.kill()
                        self.process.wait()

            self.simulator = WebSimulator(setting("ZARQO_SIM"), setting("ZARQO_COM_DEVICE_FORMAT"))
            self.url = self.simulator.url
            self.library = self.zarqo.load(setting("ZARQO_LIBRARY"))
            self.session = self.zarqo.open_serial(self.simulator.port, self.library)
        else:
            url_file = pathlib.Path(folder) / "url"
            os.environ["ZARQO_SIM_WEB"] = "127.0.0.1:0"
            os.environ["ZARQO_SIM_WEB_URL_FILE"] = str(url_file)
            os.environ["ZARQO_SIM_PUBLIC_KEY"] = key
            self.library = self.zarqo.load(setting("ZARQO_HID_LIBRARY"))
            self.session = self.zarqo.open_hid(self.library)
            self.url = page_address(url_file.read_text().strip())
        if not self.url.startswith("http://127.0.0.1:"):
            raise RuntimeError("the simulator printed no page address: " + self.url)
        self.signing_key = self.zarqo.SigningKey.load(setting("ZARQO_TEST_KEY"))

    def server_pid(self):
        """The process that serves the page: zarqo-sim, or this one on HID."""
        return self.simulator.process.pid if self.simulator is not None else os.getpid()

    def close(self):
        self.session.close()
        if self.simulator is not None:
            self.simulator.stop()


class Browser:
    """Headless Chromium on a fresh profile, through chromedriver."""

    def __init__(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.profile = tempfile.mkdtemp(prefix="zarqo-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in CHROMIUM_FLAGS:
            options.add_argument(flag)
        options.add_argument("--user-data-dir=" + self.profile)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.set_page_load_timeout(60)

    def open(self, url):
        """Opens the page as its user does: at the address printed, token and all."""
        if "#" not in url and url in TOKENS:
            url += "#token=" + TOKENS[url]
        self.driver.get(url)
        self.wait_for(lambda d: d.find_element("id", "connection").text == "live")

    def wait_for(self, condition, seconds=20, poll=0.01):
        from selenium.webdriver.support.ui import WebDriverWait
        return WebDriverWait(self.driver, seconds, poll_frequency=poll).until(condition)

    def text(self, element_id):
        return self.driver.find_element("id", element_id).text

    def click(self, element_id):
        self.wait_for(lambda d: d.find_element("id", element_id).is_enabled())
        self.driver.find_element("id", element_id).click()

    def quit(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)


def http(url, body=None, headers=None, method=None):
    """(status, body text) of one request, 4xx and 5xx included."""
    data = body.encode() if isinstance(body, str) else body
    request = urllib.request.Request(url, data=data, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


TOKENS = {}  # each page's token, from the address its simulator printed


def page_address(printed):
    """The address the simulator printed, without its fragment (which holds
    the token: remembered for token_of)."""
    base, _, fragment = printed.partition("#")
    TOKENS[base] = urllib.parse.parse_qs(fragment).get("token", [""])[0]
    return base


def token_of(url):
    """The token of the page at url: only whoever started the simulator has it."""
    return TOKENS[url]


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for process %d" % pid)


def command(url, token, name, arguments=""):
    return http(url + "api/command", json.dumps({"command": name, "arguments": arguments}),
                {"Content-Type": "application/json", "X-Zarqo-Token": token})


def display_latency(browser, session, text):
    """Seconds from the start of the application's display call to the text on
    the page, read from the page's own clock (the same wall clock), so that
    WebDriver's round trips are not counted."""
    browser.driver.execute_script("""
        const element = document.getElementById("display"), wanted = arguments[0];
        window.zarqoSeen = null;
        new MutationObserver((changes, observer) => {
          if (element.textContent === wanted) { window.zarqoSeen = Date.now(); observer.disconnect(); }
        }).observe(element, {childList: true, characterData: true, subtree: true});""", text)
    start = time.time()
    session.display(text)
    browser.wait_for(lambda d: d.execute_script("return window.zarqoSeen") is not None)
    return browser.driver.execute_script("return window.zarqoSeen") / 1000.0 - start
