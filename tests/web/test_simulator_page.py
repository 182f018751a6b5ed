"""The simulator's page in a real browser, on the link ZARQO_WEB_TRANSPORT names
(serial or hid): what the application does shows on the page, and what a person
does on the page reaches the application's callbacks. Run directly (ctest does):
exits 77, skipped, when Chromium, chromedriver or selenium are missing.
"""

import json
import os
import pathlib
import queue
import socket
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_harness  # noqa: E402

if __name__ == "__main__":
    why = page_harness.missing_prerequisites()
    if why is not None:
        print("skipped: " + why)
        sys.exit(77)

import pytest  # noqa: E402
from page_harness import command, http, token_of  # noqa: E402

TRANSPORT = os.environ.get("ZARQO_WEB_TRANSPORT", "serial")
EVENT_DEADLINE = 20  # seconds; generous for a loaded 2-core machine
VISA_TRACK_2 = b"z02=;4761739001010119=25122011143804400000?"  # test card 1


@pytest.fixture(scope="module")
def app(tmp_path_factory):
    application = page_harness.Application(TRANSPORT, tmp_path_factory.mktemp("web"))
    yield application
    application.close()


@pytest.fixture(scope="module")
def browser(app):
    page = page_harness.Browser()
    page.open(app.url)
    yield page
    page.quit()


@pytest.fixture
def events(app):
    """Every callback delivery (kind, data) from the library's listener thread."""
    delivered = queue.Queue()
    zarqo = app.zarqo
    app.session.on_swipe(lambda kind, data: delivered.put((kind, data)))
    app.session.on_pin_result(zarqo.PinEntry.NUMERIC, lambda kind, data: delivered.put((kind, data)))
    yield delivered
    app.session.on_swipe(None)
    app.session.on_pin_result(zarqo.PinEntry.NUMERIC, None)


def test_display_text_shows_on_the_page(app, browser):
    figures = [page_harness.display_latency(browser, app.session, "Welcome %d" % i)
               for i in range(5)]
    print("[web] %s: display text on the page after %.1f ms (median of 5, worst %.1f ms)"
          % (TRANSPORT, sorted(figures)[2] * 1000, max(figures) * 1000))


def test_beep_and_pin_pad_state_show(app, browser):
    app.session.beep(((3000, 100), (2000, 50)))
    browser.wait_for(lambda d: "3000 Hz 100 ms, 2000 Hz 50 ms" in d.find_element("id", "beeps").text)
    app.session.set_pin_length(4, 8)
    browser.wait_for(lambda d: "PIN length 4..8" in d.find_element("id", "pin-state").text)


def test_swipe_button_delivers_the_test_card(app, browser, events):
    app.session.enable_swipes("Swipe card")
    browser.wait_for(lambda d: "Listening" in d.find_element("id", "msr-state").text)
    browser.click("swipe-card-1")
    kind, data = events.get(timeout=EVENT_DEADLINE)
    assert kind == app.zarqo.MsrEventKind.TRACK2
    assert data == VISA_TRACK_2
    app.session.disable_swipes()
    browser.wait_for(lambda d: "Not listening" in d.find_element("id", "msr-state").text)
    page = browser.driver.find_element("tag name", "body").text
    assert "4761739001010119" not in page  # the trace masks card data


def test_entered_track_is_swiped(app, browser, events):
    app.session.enable_swipes()
    browser.wait_for(lambda d: "Listening" in d.find_element("id", "msr-state").text)
    track = "z01<%B4000000000000002^WEB/TEST^2512?"
    browser.driver.find_element("id", "track-input").send_keys(track)
    browser.click("swipe-track")
    kind, data = events.get(timeout=EVENT_DEADLINE)
    assert (kind, data) == (app.zarqo.MsrEventKind.TRACK1, track.encode())
    app.session.disable_swipes()


def start_numeric_entry(app, browser, prompt):
    app.session.get_numeric(0, 6, 1, prompt, app.signing_key)
    browser.wait_for(lambda d: d.find_element("id", "entry-prompt").text == prompt)
    assert "signed prompt verified" in browser.text("pin-state")


def test_keypad_digits_complete_a_numeric_entry(app, browser, events):
    start_numeric_entry(app, browser, "Quantity?")
    for digit in "4217":
        browser.click("key-" + digit)
    browser.wait_for(lambda d: d.find_element("id", "entry-digits").text == "\u2022" * 4)
    assert "4217" not in browser.driver.find_element("tag name", "body").text
    browser.click("key-enter")
    kind, frame = events.get(timeout=EVENT_DEADLINE)
    assert kind == app.zarqo.PinPadEventKind.RESULT
    assert app.zarqo.frame_payload(frame)[1:] == b"4217"
    browser.wait_for(lambda d: d.find_element("id", "entry-prompt").text == "")
    assert "4217" not in browser.driver.find_element("tag name", "body").text


def test_cancel_key_gives_the_cancel_key_kind(app, browser, events):
    start_numeric_entry(app, browser, "Count?")
    browser.click("key-3")
    browser.click("key-cancel")
    kind, _ = events.get(timeout=EVENT_DEADLINE)
    assert kind == app.zarqo.PinPadEventKind.CANCEL_KEY
    browser.wait_for(lambda d: "idle" in d.find_element("id", "pin-state").text)


@pytest.fixture
def account_results(app):
    """The account entry's callback deliveries (kind, frame)."""
    delivered = queue.Queue()
    entry = app.zarqo.PinEntry.ACCOUNT
    app.session.on_pin_result(entry, lambda kind, data: delivered.put((kind, data)))
    yield delivered
    app.session.on_pin_result(entry, None)


def type_on_keyboard(browser, keys):
    """Keys typed while the page, not a text field, has the focus."""
    from selenium.webdriver.common.action_chains import ActionChains
    browser.driver.execute_script("document.activeElement && document.activeElement.blur()")
    ActionChains(browser.driver).send_keys(keys).perform()


def test_keyboard_digits_and_enter_complete_an_account_entry(app, browser, account_results):
    from selenium.webdriver.common.keys import Keys
    app.session.get_account(19, 12, "Account number?")
    browser.wait_for(lambda d: d.find_element("id", "entry-prompt").text == "Account number?")
    account = "476173900101"
    type_on_keyboard(browser, account)
    browser.wait_for(lambda d: d.find_element("id", "entry-digits").text == "\u2022" * 12)
    assert account not in browser.driver.find_element("tag name", "body").text
    type_on_keyboard(browser, Keys.ENTER)
    kind, frame = account_results.get(timeout=EVENT_DEADLINE)
    assert kind == app.zarqo.PinPadEventKind.RESULT
    assert app.zarqo.frame_payload(frame)[1:] == account.encode()
    browser.wait_for(lambda d: d.find_element("id", "entry-prompt").text == "")


def test_keyboard_backspace_deletes_a_digit_delete_clears_and_escape_cancels(app, browser, events):
    from selenium.webdriver.common.keys import Keys
    start_numeric_entry(app, browser, "Tip?")
    type_on_keyboard(browser, "123")
    browser.wait_for(lambda d: d.find_element("id", "entry-digits").text == "\u2022" * 3)
    type_on_keyboard(browser, Keys.BACKSPACE)
    browser.wait_for(lambda d: d.find_element("id", "entry-digits").text == "\u2022" * 2)
    type_on_keyboard(browser, Keys.DELETE)
    browser.wait_for(lambda d: d.find_element("id", "entry-digits").text == "_")
    type_on_keyboard(browser, "3" + Keys.ESCAPE)
    kind, _ = events.get(timeout=EVENT_DEADLINE)
    assert kind == app.zarqo.PinPadEventKind.CANCEL_KEY
    browser.wait_for(lambda d: "idle" in d.find_element("id", "pin-state").text)


def test_messages_show_beside_the_control_that_caused_them(app, browser):
    browser.click("key-5")  # no entry is running
    browser.wait_for(lambda d: d.find_element("id", "keypad-message").text == "no PIN-pad entry is running")
    app.session.enable_swipes()
    browser.wait_for(lambda d: d.find_element("id", "track-input").is_enabled())
    browser.driver.find_element("id", "track-input").send_keys("--card 9")
    browser.click("swipe-track")  # there is no test card 9
    browser.wait_for(lambda d: d.find_element("id", "msr-message").text == "no test card 9")
    app.session.disable_swipes()
    same_section = """return document.getElementById(arguments[0]).closest("section") ===
                              document.getElementById(arguments[1]).closest("section")"""
    assert browser.driver.execute_script(same_section, "keypad-message", "key-5")
    assert browser.driver.execute_script(same_section, "msr-message", "swipe-track")
    browser.wait_for(lambda d: not d.find_element("id", "swipe-track").is_enabled())
    browser.driver.execute_script('document.getElementById("track-input").value = ""')


def screenshot_folder(tmp_path):
    """The test's output folder (ZARQO_WEB_SCREENSHOT_DIR, which ctest sets),
    else the test's temporary one."""
    folder = os.environ.get("ZARQO_WEB_SCREENSHOT_DIR") or str(tmp_path)
    os.makedirs(folder, exist_ok=True)
    return folder


def at_width(browser, width):
    browser.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": 900, "deviceScaleFactor": 1, "mobile": width < 600})
    browser.wait_for(lambda d: d.execute_script("return document.documentElement.clientWidth") == width)


# Lines of text an element takes: its height over its line height.
LINES = """
const element = document.getElementById(arguments[0]), style = getComputedStyle(element);
const line = parseFloat(style.lineHeight) || 1.25 * parseFloat(style.fontSize);  // "normal"
return element.getBoundingClientRect().height / line;
"""


@pytest.mark.parametrize("width", [360, 1280])
def test_keypad_backspace_and_an_enter_short_of_the_minimum(app, browser, events, tmp_path, width):
    """Backspace on the page deletes one digit; Enter with fewer digits than the
    entry's minimum is refused with a word on the page, as a terminal's keypad
    refuses it, and the entry runs on until enough digits are typed."""
    at_width(browser, width)
    try:
        app.session.get_numeric(0, 6, 3, "Table?", app.signing_key)
        browser.wait_for(lambda d: d.find_element("id", "entry-prompt").text == "Table?")
        for key in ("key-4", "key-7", "key-backspace", "key-2"):
            browser.click(key)
        browser.wait_for(lambda d: d.find_element("id", "entry-digits").text == "\u2022" * 2)
        browser.click("key-enter")
        browser.wait_for(lambda d: "at least 3 digits (2 typed)" in d.find_element("id", "keypad-message").text)
        message = browser.driver.find_element("id", "keypad-message")
        assert message.is_displayed() and message.rect["width"] > 0
        path = os.path.join(screenshot_folder(tmp_path), "keypad-minimum-%s-%d.png" % (TRANSPORT, width))
        assert browser.driver.save_screenshot(path)
        time.sleep(0.3)
        assert events.empty(), "an entry short of its minimum reached the application"
        assert browser.text("entry-prompt") == "Table?"  # still running
        assert browser.text("entry-digits") == "\u2022" * 2  # the digits stay for another
        for key in ("key-9", "key-9", "key-9", "key-9", "key-9"):
            browser.click(key)
        browser.wait_for(lambda d: "at most 6 digits" in d.find_element("id", "keypad-message").text)
        browser.click("key-enter")
        kind, frame = events.get(timeout=EVENT_DEADLINE)
        assert kind == app.zarqo.PinPadEventKind.RESULT
        assert app.zarqo.frame_payload(frame)[1:] == b"429999"
        browser.wait_for(lambda d: d.find_element("id", "keypad-message").text == "")
    finally:
        browser.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        if "entry running" in browser.text("pin-state"):
            app.session.cancel_pin()


def test_header_names_the_port_it_serves(app, browser):
    served = browser.text("served-link")
    if TRANSPORT == "serial":
        assert served.startswith("serving COM%d (" % app.simulator.port), served
    else:
        assert served == "serving USB HID"


# What sticks out past the right edge of the viewport (or the left).
OVERFLOW = """
const width = document.documentElement.clientWidth, out = [];
for (const element of document.querySelectorAll("body *")) {
  const box = element.getBoundingClientRect();
  if (box.width > 0 && (box.right > width + 0.5 || box.left < -0.5)) {
    out.push((element.id || element.tagName) + " " + Math.round(box.left) + ".." + Math.round(box.right));
  }
}
return {width: width, scrollWidth: document.documentElement.scrollWidth, out: out.slice(0, 10)};
"""


@pytest.mark.parametrize("width", [360, 1280])
def test_layout_fits_the_width_with_nothing_cut_off(app, browser, tmp_path, width):
    from PIL import Image

    app.session.display("Insert, tap or swipe the card; then follow the prompts on the PIN pad")
    app.session.model_number()  # a trace line
    browser.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": 900, "deviceScaleFactor": 1, "mobile": width < 600})
    try:
        browser.wait_for(lambda d: d.execute_script("return document.documentElement.clientWidth") == width)
        browser.wait_for(lambda d: "follow the prompts" in d.find_element("id", "display").text)
        fit = browser.driver.execute_script(OVERFLOW)
        assert fit["scrollWidth"] <= width and fit["out"] == [], fit
        # The served port keeps to one line, its path shortened, however narrow.
        assert browser.driver.execute_script(LINES, "served-link") < 1.5
        assert browser.driver.execute_script(LINES, "model") < 1.5
        path = os.path.join(screenshot_folder(tmp_path), "page-%s-%d.png" % (TRANSPORT, width))
        assert browser.driver.save_screenshot(path)
        with Image.open(path) as image:
            assert image.size[0] == width
            assert len(image.convert("RGB").getcolors(maxcolors=1 << 20) or []) > 50
    finally:
        browser.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def test_smart_card_slot(app, browser):
    browser.click("card-insert")
    browser.wait_for(lambda d: d.find_element("id", "icc-state").text == "card in")
    app.session.power_on()
    browser.wait_for(lambda d: d.find_element("id", "icc-state").text == "card in, powered")
    browser.click("card-remove")
    browser.wait_for(lambda d: d.find_element("id", "icc-state").text == "no card")


def test_fault_switch_makes_the_next_call_time_out(app, browser):
    zarqo = app.zarqo
    zarqo.set_command_timeout(1, app.library)
    browser.click("fault-silent")
    browser.wait_for(lambda d: d.find_element("id", "fault-silent").get_attribute("aria-pressed") == "true")
    with pytest.raises(zarqo.ZarqoError) as failure:
        app.session.firmware_version()
    assert failure.value.code == zarqo.Result.TIME_OUT
    browser.click("fault-silent")  # off again
    browser.wait_for(lambda d: d.find_element("id", "fault-silent").get_attribute("aria-pressed") == "false")
    assert app.session.firmware_version()
    zarqo.set_command_timeout(3, app.library)


def test_trace_shows_command_names(app, browser):
    app.session.model_number()
    browser.wait_for(lambda d: "[get model number]" in d.find_element("id", "trace").text)


def test_screenshot_is_not_blank(app, browser, tmp_path):
    from PIL import Image

    app.session.display("Insert or swipe card")
    browser.wait_for(lambda d: d.find_element("id", "display").text == "Insert or swipe card")
    path = os.environ.get("ZARQO_WEB_SCREENSHOT") or str(tmp_path / "page.png")
    assert browser.driver.save_screenshot(path)
    with Image.open(path) as image:
        colours = image.convert("RGB").getcolors(maxcolors=1 << 20)
        assert image.size[0] >= 800 and image.size[1] >= 600
    assert colours is not None and len(colours) > 50  # a blank page has one or two


# --- the server's defences ---------------------------------------------------

def test_state_changing_requests_need_the_token(app, browser):
    body = json.dumps({"command": "card", "arguments": "insert"})
    status, _ = http(app.url + "api/command", body, {"Content-Type": "application/json"})
    assert status == 403
    status, _ = http(app.url + "api/command", body,
                     {"Content-Type": "application/json", "X-Zarqo-Token": "0" * 64})
    assert status == 403
    assert "no card" in browser.text("icc-state")


CROSS_SITE_PAGE = """<!DOCTYPE html><html><body><form id="f" method="POST" enctype="text/plain"
action="%(target)sapi/command"><input name='{"command": "card", "arguments": "insert", "x": "'
value='"}'></form><script>
const target = "%(target)s", body = JSON.stringify({command: "card", arguments: "insert"});
Promise.allSettled([
  fetch(target + "api/command", {method: "POST", mode: "no-cors", body: body,
                                 headers: {"Content-Type": "text/plain"}}),
  fetch(target + "api/command", {method: "POST", body: body,
                                 headers: {"Content-Type": "application/json", "X-Zarqo-Token": "x"}}),
  fetch(target).then((r) => r.text()).then((t) => { document.title = "read " + t.length; }),
]).then((results) => {
  document.body.dataset.done = results.map((r) => r.status).join(",");
  document.getElementById("f").submit();
});
</script></body></html>"""


def test_a_page_on_another_site_cannot_change_the_terminal(app, browser):
    import http.server as http_server

    class CrossSite(http_server.BaseHTTPRequestHandler):
        def do_GET(self):
            page = (CROSS_SITE_PAGE % {"target": app.url}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http_server.ThreadingHTTPServer(("127.0.0.1", 0), CrossSite)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        other = page_harness.Browser()
        try:
            other.driver.get("http://localhost:%d/" % server.server_address[1])
            # The form's answer replaces the page once the fetches are done.
            other.wait_for(lambda d: "api/command" in d.current_url)
            assert not other.driver.title.startswith("read")  # the token stayed unread
        finally:
            other.quit()
    finally:
        server.shutdown()
    state = json.loads(http(app.url + "api/state")[1])
    assert state["card"]["inserted"] is False


@pytest.mark.parametrize("body,content_type,status", [
    ("{not json", "application/json", 400),
    ('["card", "insert"]', "application/json", 400),
    ('{"command": 5}', "application/json", 400),
    ('{"command": "launch"}', "application/json", 400),
    ('{"command": "send", "arguments": "GG00"}', "application/json", 400),
    ('{"command": "frame", "arguments": "123"}', "application/json", 400),
    ('{"command": "pin", "arguments": "complete 12\\n34"}', "application/json", 400),
    ('{"command": "quit"}', "application/json", 403),
    ('{"command": "card", "arguments": "insert"}', "text/plain", 415),
    ('{"command": "swipe", "arguments": "' + "A" * 8000 + '"}', "application/json", 413),
])
def test_bad_requests_get_4xx(app, body, content_type, status):
    token = token_of(app.url)
    got, answer = http(app.url + "api/command", body,
                       {"Content-Type": content_type, "X-Zarqo-Token": token})
    assert got == status, answer
    assert app.session.firmware_version()  # the simulator and its link carry on


def test_pages_answer_only_to_their_own_host(app):
    port = app.url.rstrip("/").rsplit(":", 1)[1]
    for host in ("attacker.example:" + port, "127.0.0.1:1", "localhost.attacker.example:" + port):
        assert http(app.url, headers={"Host": host})[0] == 403
    assert http(app.url, headers={"Host": "localhost:" + port})[0] == 200
    assert http(app.url + "no/such/page")[0] == 404


def test_responses_set_content_type_and_policy(app):
    for path in ("", "style.css", "app.js", "api/state", "api/commands", "no/such/page"):
        request = urllib.request.Request(app.url + path)
        try:
            response = urllib.request.urlopen(request, timeout=30)
        except urllib.error.HTTPError as error:
            response = error
        assert response.headers["Content-Type"], path
        assert response.headers["Content-Security-Policy"].startswith("default-src 'self'"), path


def open_stream(url, token=None, headers=""):
    """A raw event-stream request (with the page's token unless told otherwise);
    the socket, and the status line."""
    host, port = url[len("http://"):].rstrip("/").split(":")
    token = token_of(url) if token is None else token
    connection = socket.create_connection((host, int(port)), timeout=30)
    connection.sendall(("GET /api/events?token=%s HTTP/1.1\r\nHost: %s:%s\r\n%s\r\n"
                        % (token, host, port, headers)).encode())
    return connection, connection.recv(4096).split(b"\r\n", 1)[0]


def test_many_clients_and_closed_streams_leave_the_simulator_serving(app, browser):
    streams = []
    try:
        for _ in range(14):
            streams.append(open_stream(app.url))
        statuses = [status for _, status in streams]
        assert any(b" 200 " in s for s in statuses)
        assert any(b" 429 " in s for s in statuses)  # beyond the cap: refused, not queued
        results = []
        threads = [threading.Thread(target=lambda: results.append(http(app.url + "api/state")[0]))
                   for _ in range(20)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        assert results == [200] * 20
    finally:
        for connection, _ in streams:
            connection.close()  # mid-stream, as a browser tab that closes
    # The streams' places come back once the closed connections are noticed.
    deadline = time.monotonic() + EVENT_DEADLINE
    while True:
        connection, status = open_stream(app.url)
        connection.close()
        if b" 200 " in status or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    assert b" 200 " in status
    app.session.display("Still here")
    browser.wait_for(lambda d: d.find_element("id", "display").text == "Still here")


def test_closed_streams_give_their_places_back_before_the_heartbeat(app):
    """A page that goes away frees its place at once: the streams' heartbeat
    (every 5 s) is not what notices it. Until then a new page gets 429."""
    streams = []
    try:
        while len(streams) < 16:
            connection, status = open_stream(app.url)
            if b" 200 " not in status:
                connection.close()
                break
            streams.append(connection)
    finally:
        for connection in streams:
            connection.close()
    assert streams
    deadline = time.monotonic() + 3.5
    reopened = []
    try:
        while len(reopened) < len(streams) and time.monotonic() < deadline:
            connection, status = open_stream(app.url)
            if b" 200 " in status:
                reopened.append(connection)
            else:
                connection.close()
                time.sleep(0.1)
    finally:
        for connection in reopened:
            connection.close()
    assert len(reopened) == len(streams), "%d of %d places back" % (len(reopened), len(streams))


def test_a_closed_browser_leaves_the_simulator_serving(app):
    page = page_harness.Browser()
    page.open(app.url)
    page.quit()
    app.session.display("After the browser")
    assert http(app.url + "api/state")[0] == 200
    assert json.loads(http(app.url + "api/state")[1])["display"] == "After the browser"



def test_the_event_stream_is_the_pages_only(app, browser):
    held = []
    try:
        for token, headers in [("", ""), ("0" * 64, ""),
                               (token_of(app.url), "Sec-Fetch-Site: cross-site\r\n")] * 4:
            held.append(open_stream(app.url, token, headers))
        assert all(b" 403 " in status for _, status in held), [s for _, s in held]
        connection, status = open_stream(app.url)
        connection.close()
        assert b" 200 " in status  # those twelve took no place
    finally:
        for connection, _ in held:
            connection.close()


class SlowHeaders:
    """Connections that send a request head one byte at a time, every `gap`
    seconds, from `source`; each one that the server ends is opened again."""

    def __init__(self, url, count, source, gap=1.0):
        host, port = url[len("http://"):].rstrip("/").split(":")
        self.address, self.source, self.gap = (host, int(port)), source, gap
        self.sockets = [self._open() for _ in range(count)]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._trickle)
        self.thread.start()

    def _open(self):
        connection = socket.socket()
        connection.bind((self.source, 0))
        connection.connect(self.address)
        connection.sendall(b"G")
        return connection

    def _trickle(self):
        while not self.stopping.wait(self.gap):
            for i, connection in enumerate(self.sockets):
                try:
                    connection.sendall(b"E")
                except OSError:
                    connection.close()
                    self.sockets[i] = self._open()

    def stop(self):
        self.stopping.set()
        self.thread.join(30)
        for connection in self.sockets:
            connection.close()


def test_a_request_head_that_trickles_in_is_cut_off(app):
    """A byte every half second would satisfy any per-read timeout; the
    request's own deadline (3 s) ends it all the same."""
    host, port = app.url[len("http://"):].rstrip("/").split(":")
    connection = socket.create_connection((host, int(port)), timeout=30)
    start = time.monotonic()
    try:
        while time.monotonic() - start < 20:
            connection.sendall(b"X")
            time.sleep(0.5)
    except OSError:
        pass  # the server closed it
    lasted = time.monotonic() - start
    connection.close()
    assert lasted < 20, "the trickling head kept its connection"


@pytest.mark.parametrize("source", ["127.0.0.1", "127.0.0.2"])
def test_slow_headers_and_held_streams_leave_the_page_usable(app, source):
    """24 connections trickling their heads (from the page's own address or
    another), and a page on another site holding 8 event streams."""
    page = page_harness.Browser()  # started before the clock: Chromium's own start is not timed
    attack = SlowHeaders(app.url, 24, source)
    held = [open_stream(app.url, "") for _ in range(8)]
    try:
        start = time.monotonic()
        page.open(app.url)
        assert command(app.url, token_of(app.url), "card", "insert")[0] == 200
        page.wait_for(lambda d: d.find_element("id", "icc-state").text == "card in")
        usable = time.monotonic() - start
        print("[web] %s: under 24 slow heads from %s and 8 held streams, a new page was live"
              " and took a command after %.2f s" % (TRANSPORT, source, usable))
        # Starved, the page never goes live (wait_for gives up at 20 s). Here
        # it takes well under a second; a loaded machine running the suite
        # has shown 5.3 s once in a few runs, so the bound leaves room.
        assert usable < 15
    finally:
        page.quit()
        attack.stop()
        for connection, _ in held:
            connection.close()
        command(app.url, token_of(app.url), "card", "remove")


# --- the token, and clients that would hold the server -------------------------

def test_the_token_comes_only_with_the_printed_address(app):
    """Any local user can reach the server; none of its answers holds the token,
    and a page opened without it can do nothing."""
    token = token_of(app.url)
    for path in ("", "index.html", "style.css", "app.js", "keypad.js", "api/state",
                 "api/commands", "api/events", "api/events?token=", "no/such/page"):
        status, body = http(app.url + path)
        assert token not in body, path
    page = page_harness.Browser()
    try:
        page.driver.get(app.url)  # the bare address, as another user would know it
        page.wait_for(lambda d: "open the address" in d.find_element("id", "connection").text)
        page.click("card-insert")
        time.sleep(0.5)
        assert json.loads(http(app.url + "api/state")[1])["card"]["inserted"] is False
        # Opened at the printed address, the page keeps the token in its tab
        # and takes it out of the address bar, and a reload stays live.
        page.driver.get("about:blank")  # else only the fragment changes: no new load
        page.open(app.url)
        assert token not in page.driver.current_url
        page.driver.refresh()
        page.wait_for(lambda d: d.find_element("id", "connection").text == "live")
    finally:
        page.quit()


@pytest.mark.parametrize("attack", ["heads", "bodies", "chunked, no token", "chunked, token"])
def test_no_client_holds_the_server_or_its_memory(app, attack):
    """From the page's own address, in a process of its own: 60 connections
    trickling heads or bodies, or chunked bodies of 256 MiB one after another
    (page_attacks.py). A new page goes live and takes a command; the server's
    memory stays near its idle figure."""
    page = page_harness.Browser()  # started before the clock: Chromium's own start is not timed
    idle = page_harness.resident_kib(app.server_pid())
    arguments = [app.url, attack.split(",")[0]]
    if attack == "chunked, token":
        arguments.append(token_of(app.url))
    attacks = str(pathlib.Path(__file__).parent / "page_attacks.py")
    flood = subprocess.Popen([sys.executable, attacks] + arguments,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert flood.stdout.readline() == "started\n"
        time.sleep(1)  # the attack under way
        start = time.monotonic()
        page.open(app.url)
        assert command(app.url, token_of(app.url), "card", "insert")[0] == 200
        page.wait_for(lambda d: d.find_element("id", "icc-state").text == "card in")
        usable = time.monotonic() - start
        time.sleep(1)
        grown = page_harness.resident_kib(app.server_pid()) - idle
    finally:
        page.quit()
        answered, _ = flood.communicate(timeout=120)
        command(app.url, token_of(app.url), "card", "remove")
    print("[web] %s: under %s from one address, a new page was live and took a command after"
          " %.2f s; the server's memory grew by %d KiB" % (TRANSPORT, attack, usable, grown))
    if attack.startswith("chunked"):
        answers = json.loads(answered)
        print("[web] %s: the server answered %s; a client got at most %d KiB in first"
              % (TRANSPORT, sorted(set(answers["statuses"])), answers["most_sent"] >> 10))
        assert answers["statuses"]
        assert set(answers["statuses"]) == {413 if attack == "chunked, token" else 403}
        # The server reads at most the limit; the sockets' buffers take the rest.
        assert answers["most_sent"] < 64 << 20
    # Starved, the page never goes live (wait_for gives up at 20 s); it takes
    # well under a second here. The bound leaves room for a loaded machine.
    assert usable < 15
    assert grown < 16 * 1024


@pytest.mark.skipif(TRANSPORT != "serial", reason="zarqo-sim serves the serial link")
@pytest.mark.parametrize("arguments", [
    ["--web", ""], ["--web", "65536"], ["--web", "1.2.3:80"], ["--web", "host.example:80"],
    ["--web", "[::1]"], ["--web", "80x"],
    ["--web", "0", "--trace", "--trace-data"],  # the page never shows the unmasked trace
])
def test_simulator_refuses_bad_web_arguments(arguments):
    simulator = subprocess.run([page_harness.setting("ZARQO_SIM"), "--serial"] + arguments,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    assert simulator.returncode == 2, simulator.stderr


@pytest.mark.skipif(TRANSPORT != "serial", reason="zarqo-sim serves the serial link")
def test_simulator_serves_the_page_after_its_input_ends():
    simulator = subprocess.Popen([page_harness.setting("ZARQO_SIM"), "--serial", "--web", "0"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    try:
        simulator.stdout.readline()  # the pty
        url = page_harness.page_address(simulator.stdout.readline().strip())
        time.sleep(0.5)  # standard input has ended by now
        assert simulator.poll() is None
        assert http(url + "api/state")[0] == 200
        assert command(url, token_of(url), "card", "insert")[0] == 200
        assert json.loads(http(url + "api/state")[1])["card"]["inserted"] is True
    finally:
        simulator.terminate()
        code = simulator.wait(30)
    assert code == 0, code


@pytest.mark.skipif(TRANSPORT != "serial", reason="zarqo-sim serves the serial link")
def test_a_page_before_any_frame_says_what_it_waits_for(tmp_path):
    """A simulator nobody has opened yet: the trace says that frames will show
    there (no empty black box), and every way to swipe is off and looks it,
    the track field and its button as the test cards."""
    simulator = subprocess.Popen([page_harness.setting("ZARQO_SIM"), "--serial", "--web", "0"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    page = None
    try:
        simulator.stdout.readline()  # the pty
        url = page_harness.page_address(simulator.stdout.readline().strip())
        page = page_harness.Browser()
        page.open(url)
        page.wait_for(lambda d: d.find_element("id", "msr-state").text.startswith("Not listening"))
        page.wait_for(lambda d: d.find_elements("id", "swipe-card-1"))
        idle = page.driver.execute_script("""
            const trace = document.getElementById("trace");
            return {items: trace.children.length, height: trace.getBoundingClientRect().height,
                    words: getComputedStyle(trace, "::before").content,
                    background: getComputedStyle(trace).backgroundColor};""")
        assert idle["items"] == 0, idle
        assert "No frames yet" in idle["words"], idle
        assert idle["height"] < 120, idle
        assert idle["background"] != "rgb(21, 24, 28)", idle  # not the trace's black
        opacity = 'return getComputedStyle(document.getElementById(arguments[0])).opacity'
        for control in ("swipe-card-1", "track-input", "swipe-track"):
            element = page.driver.find_element("id", control)
            assert not element.is_enabled(), control
            assert float(page.driver.execute_script(opacity, control)) < 0.8, control
        assert page.driver.save_screenshot(str(tmp_path / "idle.png"))
        # The first frame replaces the words with the trace.
        assert command(url, token_of(url), "frame", "06")[0] == 200
        page.wait_for(lambda d: d.execute_script(
            'return document.getElementById("trace").children.length') > 0)
    finally:
        if page is not None:
            page.quit()
        simulator.terminate()
        simulator.wait(30)


@pytest.mark.skipif(TRANSPORT != "serial", reason="the demo runs on the serial link")
def test_demo_waits_for_a_person_on_the_keypad():
    demo = subprocess.Popen([page_harness.setting("ZARQO_CLI"), "demo", "--web"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        first = demo.stdout.readline()
        url = first[first.index("http://"):].split()[0]
        page = page_harness.Browser()
        try:
            page.open(url)
            page.wait_for(lambda d: d.find_element("id", "entry-prompt").text == "Quantity?", 60)
            for key in ("key-5", "key-0", "key-enter"):
                page.click(key)
            output, _ = demo.communicate(timeout=120)
        finally:
            page.quit()
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()
    assert "Type a quantity on the page's keypad" in output
    assert 'typed "50"' in output
    assert demo.returncode == 0, output


if __name__ == "__main__":
    sys.exit(pytest.main(["-q", "-s", "-p", "no:cacheprovider", __file__]))
