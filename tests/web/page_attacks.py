"""Clients that would hold the page's server, run as a process of their own
(as another local user would run them) by test_simulator_page.py:

    page_attacks.py URL ATTACK [TOKEN]

ATTACK is heads, bodies or chunked. It runs until its standard input ends,
then prints what the server answered as JSON."""

import json
import socket
import sys
import threading
import time


class Trickle:
    """count connections from one address, each sending a request slowly: its
    head a byte at a time, or a whole head and then a 200-byte body over
    2.6 s (inside the request's 3 s deadline), request after request; each one
    the server ends is opened again a second later."""

    def __init__(self, url, count, phase):
        host, port = url[len("http://"):].rstrip("/").split(":")
        self.address, self.phase = (host, int(port)), phase
        self.head = ("GET /api/state HTTP/1.1\r\nHost: %s:%s\r\nContent-Length: 200\r\n\r\n"
                     % (host, port)).encode()
        self.sockets = [self._open() for _ in range(count)]
        self.sent = [0] * count
        self.closed_at = [None] * count
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._trickle)
        self.thread.start()

    def _open(self):
        connection = socket.create_connection(self.address, timeout=5)
        connection.setblocking(False)
        if self.phase == "body":
            connection.send(self.head)
        return connection

    def _trickle(self):
        while not self.stopping.wait(0.013):  # 200 bytes in 2.6 s
            for i, connection in enumerate(self.sockets):
                if self.closed_at[i] is not None:
                    if time.monotonic() - self.closed_at[i] < 1:
                        continue
                    try:
                        self.sockets[i], self.sent[i], self.closed_at[i] = self._open(), 0, None
                    except OSError:
                        self.closed_at[i] = time.monotonic()
                    continue
                try:
                    connection.send(b"G" if self.phase == "head" else b"x")
                    self.sent[i] += 1
                    if self.phase == "body" and self.sent[i] == 200:
                        connection.setblocking(True)
                        connection.recv(65536)  # the answer, at once once the body is in
                        connection.setblocking(False)
                        connection.send(self.head)
                        self.sent[i] = 0
                except BlockingIOError:
                    pass
                except OSError:
                    connection.close()
                    self.closed_at[i] = time.monotonic()

    def stop(self):
        self.stopping.set()
        self.thread.join(30)
        for connection in self.sockets:
            connection.close()


class ChunkedFlood:
    """POST /api/command with a chunked body of 256 MiB in 64 KiB chunks, with
    the token or without, again whenever the server ends it; how much the
    server let in before it answered."""

    def __init__(self, url, token):
        host, port = url[len("http://"):].rstrip("/").split(":")
        self.address = (host, int(port))
        self.head = ("POST /api/command HTTP/1.1\r\nHost: %s:%s\r\nContent-Type: application/json"
                     "\r\nTransfer-Encoding: chunked\r\n%s\r\n"
                     % (host, port, "X-Zarqo-Token: %s\r\n" % token if token else "")).encode()
        self.statuses, self.most_sent = [], 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._flood)
        self.thread.start()

    def _flood(self):
        chunk = b"10000\r\n" + b"{" * 0x10000 + b"\r\n"
        while not self.stopping.is_set():
            connection = socket.create_connection(self.address, timeout=5)
            sent = 0
            try:
                connection.sendall(self.head)
                while sent < 256 << 20 and not self.stopping.is_set():
                    connection.sendall(chunk)
                    sent += len(chunk)
            except OSError:
                pass
            try:
                answer = connection.recv(4096) if sent > 0 else b""
                if answer:
                    self.statuses.append(int(answer.split(b" ", 2)[1]))
            except (OSError, ValueError, IndexError):
                pass
            self.most_sent = max(self.most_sent, sent)
            connection.close()

    def stop(self):
        self.stopping.set()
        self.thread.join(60)


def main():
    url, attack = sys.argv[1], sys.argv[2]
    if attack == "chunked":
        running = ChunkedFlood(url, sys.argv[3] if len(sys.argv) > 3 else None)
    else:
        running = Trickle(url, 60, "head" if attack == "heads" else "body")
    sys.stdout.write("started\n")
    sys.stdout.flush()
    sys.stdin.read()
    running.stop()
    json.dump({"statuses": getattr(running, "statuses", []),
               "most_sent": getattr(running, "most_sent", 0)}, sys.stdout)


if __name__ == "__main__":
    main()
