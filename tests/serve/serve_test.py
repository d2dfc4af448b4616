#!/usr/bin/python3
"""The live panel (gauge-rig serve) from the outside: its HTTP API and its
refusals (HttpTest), and its page in a real headless Chromium (BrowserTest).

    serve_test.py GAUGE_RIG MODULE_DIR [unittest arguments, e.g. HttpTest]
"""
import errno
import http.client
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

RIG = MODULES = None
# A module that breaks a rule in its first update: its string callback reads unmapped memory.
FAULTY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "regressions",
                      "region-box-past-int-range.gau")
# A module whose update holds the host in one call for many seconds (tests/data/hostile).
SLOW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "hostile", "slow-update.gau")


class Server:
    """gauge-rig serve on a free port, stopped with SIGINT."""

    def __init__(self, *modules, port="0", extra=()):
        self.proc = subprocess.Popen(
            [RIG, "serve", *[os.path.join(MODULES, m) for m in modules], "--port", port, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            self.proc.kill()
            raise AssertionError("serve did not start: %r %r" % (line, self.proc.stderr.read()))
        self.port = int(match.group(1))
        self.url = "http://127.0.0.1:%d/" % self.port

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        data = res.read()
        conn.close()
        return res.status, data

    def post(self, path, body, **headers):
        data = body if isinstance(body, (str, bytes)) else json.dumps(body)
        status, reply = self.request("POST", path, data, {"Content-Type": "application/json", **headers})
        return status, json.loads(reply)

    def state(self):
        status, data = self.request("GET", "/api/state")
        assert status == 200, status
        return json.loads(data)

    def value(self, gauge, token):
        return next(v["value"] for v in self.state()["gauges"][gauge]["variables"] if v["token"] == token)

    def connect(self, timeout=5):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def memory_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def stop(self, sig=signal.SIGINT):
        """Stops the server; returns its exit code and the rest of its output."""
        self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()  # leave no server behind
            self.proc.communicate()
            raise
        return self.proc.returncode, out, err


def chromium(profile, size="1400,1000"):
    """Headless Chromium, 1400 x 1000 unless told, with a profile folder of its own."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=" + size, "--user-data-dir=" + profile]:
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def point_at_window_pixel(driver, server, x, y, window=0):
    """Moves the pointer to the middle of pixel (x, y) of a window of the page; returns the chain to click with."""
    from selenium.webdriver.common.action_chains import ActionChains
    win = driver.find_element("css selector", '.window[data-window="%d"]' % window)
    layout = server.state()["windows"][window]
    scale = win.size["width"] / layout["width"]
    # Offsets count from the element's centre.
    chain = ActionChains(driver).move_to_element_with_offset(
        win, int((x + 0.5) * scale - win.size["width"] / 2), int((y + 0.5) * scale - win.size["height"] / 2))
    chain.perform()
    return chain


class HttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("korrin.gau", "tesmar.gau")

    @classmethod
    def tearDownClass(cls):
        if cls.server.proc.poll() is None:
            cls.server.stop()

    def test_only_requests_addressed_to_this_server_by_name_are_served(self):
        port = self.server.port
        for host, status in [("127.0.0.1:%d" % port, 200), ("localhost:%d" % port, 200),
                             ("LocalHost:%d" % port, 200), ("evil.example:%d" % port, 403),
                             ("evil.example", 403), ("127.0.0.1", 403), ("127.0.0.1:%d" % (port + 1), 403),
                             ("localhost.evil.example:%d" % port, 403), ("", 403)]:
            with self.subTest(host=host):
                got, body = self.server.request("GET", "/api/state", headers={"Host": host})
                self.assertEqual(got, status, body[:200])
                if status == 403:
                    self.assertIn(b"is not this server", body)

    def test_changes_only_from_this_servers_page(self):
        click = {"x": 60, "y": 75}
        status, reply = self.server.post("/api/gauge/0/click", click, Origin="http://evil.example")
        self.assertEqual((status, reply["error"]), (403, "requests from another site are refused"))
        # A form or a plain-text body is what a foreign page can send without asking first.
        status, body = self.server.request("POST", "/api/gauge/0/click", json.dumps(click),
                                           {"Content-Type": "text/plain"})
        self.assertEqual(status, 415, body)
        self.assertEqual(self.server.value(0, 103), "0")  # no click went through

    def test_bad_requests_get_a_reason_and_change_nothing(self):
        before = self.server.value(1, 23)
        cases = [
            ("/api/gauge/1/variable", "{token: 23", 400, "not valid JSON"),
            ("/api/gauge/1/variable", "", 400, "not valid JSON"),
            ("/api/gauge/1/variable", "[23, 1]", 400, "must be a JSON object"),
            ("/api/gauge/1/variable", {"value": "123.45"}, 400, 'no "token"'),
            ("/api/gauge/1/variable", {"token": 23}, 400, 'no "value"'),
            ("/api/gauge/1/variable", {"token": -1, "value": "1"}, 400, "out of range"),
            ("/api/gauge/1/variable", {"token": 23, "value": "1a3.45"}, 400, "neither a frequency"),
            ("/api/gauge/1/variable", {"token": 23, "value": [1]}, 400, "number or a text"),
            ("/api/gauge/0/variable", {"token": 45, "value": "forty"}, 400, "is not a number"),
            ("/api/gauge/7/variable", {"token": 23, "value": "1"}, 404, "no gauge"),
            ("/api/gauge/x/click", {"x": 1, "y": 1}, 404, "no gauge"),
            ("/api/gauge/0/click", {"x": 1.5, "y": 1}, 400, "whole number"),
            ("/api/gauge/0/click", {"x": 1, "y": 10 ** 12}, 400, "out of range"),
            ("/api/gauge/0/click", {"x": 1, "y": 1, "event": -1}, 400, "out of range"),
        ]
        for path, body, status, reason in cases:
            with self.subTest(path=path, body=body):
                got, reply = self.server.post(path, body)
                self.assertEqual(got, status, reply)
                self.assertIn(reason, reply["error"])
        self.assertEqual(self.server.value(1, 23), before)
        self.assertEqual(self.server.value(0, 45), "0")

    def test_nothing_but_the_page_its_assets_and_the_api(self):
        for path in ["/index.html", "/app.js", "/style.css", "/"]:
            with self.subTest(path=path):
                self.assertEqual(self.server.request("GET", path)[0], 200)
        for path in ["/../../etc/passwd", "/etc/passwd", "/api/nothing", "/tesmar.gau", "/api/gauge/0/picture.png.bak"]:
            with self.subTest(path=path):
                self.assertEqual(self.server.request("GET", path)[0], 404)
        self.assertEqual(self.server.request("DELETE", "/api/state")[0], 405)
        status, body = self.server.request("POST", "/api/gauge/0/click", "x" * 100000, {"Content-Type": "application/json"})
        self.assertEqual(status, 413)

    def test_a_com_area_steps_the_frequency_and_the_digits_can_be_set(self):
        self.assertEqual(self.server.post("/api/gauge/1/variable", {"token": 23, "value": "123.45"}),
                         (200, {"token": 23, "value": "0x2345"}))
        status, reply = self.server.post("/api/gauge/1/click", {"x": 100, "y": 20})
        self.assertEqual(status, 200)
        self.assertIn("event 65639 (COM, fraction up) value 0 from the host: token 23 0x2345 -> 0x2350", reply["text"])
        self.assertEqual(self.server.value(1, 23), "0x2350")
        self.assertEqual(self.server.post("/api/gauge/1/variable", {"token": 23, "value": "0x1800"})[1]["value"],
                         "0x1800")

    def test_a_poll_since_a_version_carries_only_the_gauges_that_changed(self):
        whole = self.server.state()
        self.assertTrue(all("variables" in g and "elements" in g for g in whole["gauges"]))
        time.sleep(0.2)
        status, body = self.server.request("GET", "/api/state?since=%d" % whole["version"])
        self.assertEqual(status, 200)
        quiet = json.loads(body)
        for g in quiet["gauges"]:  # nothing set or clicked: counters only, still counting
            self.assertEqual(sorted(g), ["fault", "frames", "height", "id", "picture", "updates", "width"])
        self.assertGreater(quiet["gauges"][0]["updates"], whole["gauges"][0]["updates"])
        self.assertEqual(self.server.post("/api/gauge/1/variable", {"token": 23, "value": "0x1234"})[0], 200)
        status, body = self.server.request("GET", "/api/state?since=%d" % quiet["version"])
        changed = json.loads(body)["gauges"]
        self.assertNotIn("variables", changed[0])
        self.assertIn({"token": 23, "value": "0x1234"},
                      [{k: v[k] for k in ("token", "value")} for v in changed[1]["variables"]])
        # A version the panel has not reached (a page older than the server) gets everything; a bad one is refused.
        status, body = self.server.request("GET", "/api/state?since=%d" % (2 ** 62))
        self.assertTrue(all("variables" in g for g in json.loads(body)["gauges"]))
        for query in ["since=", "since=-1", "since=1x", "since=99999999999999999999999"]:
            with self.subTest(query=query):
                status, body = self.server.request("GET", "/api/state?" + query)
                self.assertEqual(status, 400, body)
                self.assertIn("since", json.loads(body)["error"])

    def test_a_taken_port_is_a_clear_error(self):
        proc = subprocess.run([RIG, "serve", os.path.join(MODULES, "tesmar.gau"), "--port", str(self.server.port)],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("cannot listen on 127.0.0.1:%d: Address already in use" % self.server.port, proc.stderr)

    def test_a_module_that_cannot_be_loaded_is_named(self):
        with tempfile.NamedTemporaryFile(suffix=".gau") as f:
            f.write(b"MZ not really")
            f.flush()
            proc = subprocess.run([RIG, "serve", f.name, "--port", "0"], capture_output=True, text=True, timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(f.name, proc.stderr)

    def test_a_gauge_that_faults_is_stopped_and_shown_while_the_others_run_on(self):
        server = Server("tesmar.gau", FAULTY)
        try:
            first = server.state()
            time.sleep(0.3)
            later = server.state()
            self.assertGreater(later["frame"], first["frame"])
            running, faulted = later["gauges"]
            self.assertIsNone(running["fault"])
            self.assertGreater(running["frames"][-1]["frame"], first["gauges"][0]["frames"][-1]["frame"])
            self.assertIn("the host's service table", faulted["fault"])
            self.assertIn("fault: write to read-only memory", later["log"][-1]["text"])
            status, reply = server.post("/api/gauge/1/click", {"x": 1, "y": 1})
            self.assertEqual((status, reply["error"]), (409, "region-box-past-int-range.gau has faulted; reload it first"))
            status, reply = server.post("/api/gauge/1/reload", {})
            self.assertEqual(status, 200)
            self.assertIn("the host's service table", reply["fault"])  # the same module faults again
            self.assertEqual(server.post("/api/gauge/0/click", {"x": 100, "y": 20})[0], 200)
        finally:
            code, out, err = server.stop()
        self.assertEqual(code, 0, err)

    def test_a_known_gauge_that_faulted_before_drawing_shows_no_picture_and_nothing_it_shows(self):
        with tempfile.TemporaryDirectory() as folder:
            broken = os.path.join(folder, "korrin-ud2.gau")
            patched_module(os.path.join(MODULES, "korrin.gau"), broken, "update", b"\x0F\x0B")  # ud2
            server = Server("tesmar.gau", broken)
            try:
                running, faulted = server.state()["gauges"]
                self.assertIn("update", faulted["fault"])
                self.assertEqual((faulted["width"], faulted["shown"]), (0, []))
                self.assertEqual(running["shown"], [{"label": "frequency shown", "text": "100.00 MHz"}])
                self.assertEqual(server.request("GET", "/api/gauge/1/picture.png")[0], 404)
                # Its place in the window is kept, small, so the page can mark it; a click there is refused.
                place = server.state()["windows"][0]["gauges"][1]
                self.assertEqual((place["width"], place["height"]), (24, 24))
                status, reply = server.post("/api/window/click", {"x": place["x"] + 1, "y": 1})
                self.assertEqual(status, 200, reply)
                self.assertIn("no gauge there", reply["text"])
            finally:
                self.assertEqual(server.stop()[0], 0)

    def test_a_window_click_goes_to_the_gauge_painted_there(self):
        window = self.server.state()["windows"][0]
        korrin, tesmar = window["gauges"]
        self.assertEqual((korrin["x"], tesmar["x"], window["width"]), (0, 358, 478))  # 350, 8 apart, 120
        cases = [
            ({"x": tesmar["x"] + 100, "y": 20}, 200, "window (458, 20) -> tesmar.gau: click (100, 20) 0x20000000: region"),
            ({"x": tesmar["x"] - 2, "y": 20}, 200, "window (356, 20): no gauge there"),
            ({"x": 200, "y": 121}, 200, "window (200, 121) -> korrin.gau: click (200, 121) 0x20000000: no region"),
            ({"x": 1, "y": 1, "event": 2 ** 32}, 400, "out of range"),
            ({"y": 1}, 400, 'no "x"'),
            ({"window": 1, "x": 1, "y": 1}, 400, "window number"),  # modules alone: one window
        ]
        for body, status, text in cases:
            with self.subTest(body=body):
                got, reply = self.server.post("/api/window/click", body)
                self.assertEqual(got, status, reply)
                self.assertIn(text, reply["text"] if status == 200 else reply["error"])
        self.assertIn("tesmar.gau", [e["gauge"] for e in self.server.state()["log"]])

    def test_a_file_name_that_is_not_utf8_is_shown_not_fatal(self):
        with tempfile.TemporaryDirectory() as folder:
            odd = os.path.join(os.fsencode(folder), b"com-\xff.gau")
            with open(os.path.join(MODULES, "tesmar.gau"), "rb") as src, open(odd, "wb") as dst:
                dst.write(src.read())
            server = Server(os.fsdecode(odd))
            try:
                self.assertEqual(server.state()["gauges"][0]["file"], "com-\ufffd.gau")
            finally:
                self.assertEqual(server.stop()[0], 0)

    def test_sigterm_stops_cleanly_even_at_once(self):
        for delay in [0, 0.3]:
            with self.subTest(delay=delay):
                server = Server("ombrel.gau")
                time.sleep(delay)
                code, out, err = server.stop(signal.SIGTERM)
                self.assertEqual((code, err), (0, ""))
                self.assertIn("stopped (SIGTERM)", out)


def status_of(sock):
    """The status of the answer on sock, read without sending anything more."""
    reply = b""
    while b"\r\n" not in reply:
        chunk = sock.recv(4096)
        if not chunk:
            break
        reply += chunk
    match = re.match(rb"HTTP/1\.[01] (\d{3}) ", reply)
    return int(match.group(1)) if match else reply[:80]


class LimitsTest(unittest.TestCase):
    """What a local client can send: bounded before it is read whole, and no
    number of slow or idle clients keeps the page waiting."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server("tesmar.gau")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def head(self, method="POST", path="/api/gauge/0/variable", fields=None):
        fields = ["Host: 127.0.0.1:%d" % self.server.port] if fields is None else fields
        return ("%s %s HTTP/1.1\r\n" % (method, path) + "".join(f + "\r\n" for f in fields) + "\r\n").encode()

    def test_requests_past_a_limit_or_a_rule_are_refused_before_they_are_read_whole(self):
        host = "Host: 127.0.0.1:%d" % self.server.port
        body = b'{"token": 23, "value": "123.45"}'
        chunked = self.head(fields=[host, "Content-Type: application/json", "Transfer-Encoding: chunked"])
        cases = [
            # The client sends only the start of its body and waits: the answer comes first.
            ("one chunk of 1 GiB", chunked + b"40000000\r\n" + b"x" * 4096, 413),
            ("small chunks past 16 KiB", chunked + (b"400\r\n" + b"x" * 1024 + b"\r\n") * 17, 413),
            ("a length of 1 GiB", self.head(fields=[host, "Content-Type: application/json", "Content-Length: 1073741824"])
             + b"x" * 4096, 413),
            ("a 9000-byte field", self.head("GET", "/api/state", [host, "X-Long: " + "x" * 9000]), 431),
            ("65 fields", self.head("GET", "/api/state", [host] + ["X-%d: 1" % i for i in range(64)]), 431),
            ("two Host fields", self.head("GET", "/api/state", [host, host]), 400),
            ("an empty Origin", self.head(fields=[host, "Origin: ", "Content-Type: application/json",
                                                  "Content-Length: %d" % len(body)]) + body, 403),
            ("application/jsonp", self.head(fields=[host, "Content-Type: application/jsonp",
                                                    "Content-Length: %d" % len(body)]) + body, 415),
            ("two content types", self.head(fields=[host, "Content-Type: application/json", "Content-Type: text/plain",
                                                    "Content-Length: %d" % len(body)]) + body, 415),
            ("not HTTP", b"HELLO THERE\r\n\r\n", 400),
            # What the rules let through.
            ("64 fields", self.head("GET", "/api/state", [host] + ["X-%d: 1" % i for i in range(63)]), 200),
            ("JSON with a charset", self.head(fields=[host, "Content-Type: Application/JSON; charset=utf-8",
                                                      "Content-Length: %d" % len(body)]) + body, 200),
            ("a chunked body within the limit", chunked + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n", 200),
        ]
        for name, data, status in cases:
            with self.subTest(name), self.server.connect() as sock:
                sock.sendall(data)
                self.assertEqual(status_of(sock), status)

    def test_a_header_flood_is_cut_off_and_leaves_the_memory_flat(self):
        before = self.server.memory_kib()
        line = b"X-Flood: " + b"a" * 100 + b"\r\n"
        block = line * (65536 // len(line))
        sent, reply = 0, b""
        with self.server.connect() as sock:
            sock.sendall(self.head("GET", "/api/state")[:-2])  # the head, not ended
            while sent < 256 << 20:  # goes on until the server closes, while it drops what comes
                if select.select([sock], [], [], 0)[0]:
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
                try:
                    sent += sock.send(block)
                except (BrokenPipeError, ConnectionResetError):
                    break
        self.assertRegex(reply, rb"^HTTP/1\.1 431 ")
        self.assertLess(self.server.memory_kib() - before, 8 * 1024, "KiB more after %d bytes of header lines" % sent)

    def test_slow_and_idle_clients_do_not_keep_the_page_waiting(self):
        # More than the server keeps open at once: the oldest idle ones make room for the rest.
        idle = [self.server.connect() for _ in range(300)]
        slow = [self.server.connect() for _ in range(50)]
        start = time.monotonic()
        try:
            for sock in slow:
                sock.sendall(self.head("GET", "/api/state")[:-2])
            worst = 0
            while time.monotonic() - start < 3:  # one more header byte from each slow client every 0.5 s
                for sock in slow:
                    sock.sendall(b"X")
                asked = time.monotonic()
                status, data = self.server.request("GET", "/api/state")
                worst = max(worst, time.monotonic() - asked)
                self.assertEqual(status, 200)
                time.sleep(0.5)
            self.assertLess(worst, 1.0)
            # Each request has a deadline: the slow ones are closed, unanswered.
            for sock in slow:
                sock.settimeout(max(1, 12 - (time.monotonic() - start)))
                try:
                    self.assertEqual(sock.recv(4096), b"")
                except ConnectionResetError:
                    pass
        finally:
            for sock in slow + idle:
                sock.close()


def closed_by_server(sock, timeout, said=None):
    """Whether the server closes sock within timeout seconds; what it sends on the way goes into the list `said`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if select.select([sock], [], [], max(0, min(0.1, end - time.monotonic())))[0]:
            try:
                chunk = sock.recv(4096)
            except (ConnectionResetError, BrokenPipeError):
                return True
            if not chunk:
                return True
            if said is not None:
                said.append(chunk)
    return False


class HostileClientTest(unittest.TestCase):
    """serve's limits as a client that means harm meets them, on raw sockets:
    a body trickled after a whole head, more connections than the server keeps,
    requests to a gauge stuck in one long call. Each bound proves "cut",
    "answered" or "not queued", and is far from a speed figure."""

    def setUp(self):
        self.server = None

    def tearDown(self):
        if self.server and self.server.proc.poll() is None:
            self.server.proc.kill()  # a gauge inside its long call would hold up a clean stop
            self.server.proc.communicate()

    def head(self, fields):
        return ("POST /api/gauge/0/variable HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                % self.server.port + "".join(f + "\r\n" for f in fields) + "\r\n").encode()

    def test_a_body_trickled_after_a_whole_head_is_cut_at_the_request_deadline(self):
        self.server = Server("tesmar.gau")
        body = b'{"token": 23, "value": "123.45"' + b" " * 4000 + b"}"
        with self.server.connect() as sock:
            start = time.monotonic()
            sock.sendall(self.head(["Content-Length: %d" % len(body)]))
            cut, said = None, []
            for i in range(len(body) - 1):  # a byte every 0.2 s, never the whole body
                if closed_by_server(sock, 0.2, said):
                    cut = time.monotonic() - start
                    break
                try:
                    sock.sendall(body[i:i + 1])
                except (BrokenPipeError, ConnectionResetError):
                    cut = time.monotonic() - start
                    break
                if time.monotonic() - start > 20:
                    break
        self.assertIsNotNone(cut, "the body still trickled in after 20 s")
        self.assertLess(cut, 15, "cut only after %.1f s" % cut)
        self.assertNotRegex(b"".join(said), rb"^HTTP/1\.1 200 ")
        self.assertEqual(self.server.value(0, 23), "0x0000")  # nothing was set

    def test_at_the_connection_cap_a_new_client_is_answered_and_the_oldest_waiting_one_goes(self):
        self.server = Server("tesmar.gau")
        waiting = [self.server.connect() for _ in range(300)]  # more than the server keeps open
        try:
            for sock in waiting[-20:]:
                sock.sendall(b"GET /api/state HTTP/1.1\r\n")  # a request begun, not ended
            asked = time.monotonic()
            status, _ = self.server.request("GET", "/api/state")
            self.assertEqual(status, 200)
            self.assertLess(time.monotonic() - asked, 3)
            # Well inside the 10 s a waiting client is allowed: closed to make room, not at its deadline.
            self.assertTrue(closed_by_server(waiting[0], 2), "the oldest waiting connection is still open")
            self.assertFalse(closed_by_server(waiting[-1], 0.2), "the newest waiting connection was closed")
        finally:
            for sock in waiting:
                sock.close()

    def test_a_gauge_stuck_in_one_long_call_is_answered_503_at_once_and_the_others_run_on(self):
        self.server = Server("tesmar.gau", SLOW)
        time.sleep(2.5)  # its first update began before the server listened: stuck for more than 2 s now
        for path, body, expected in [("/api/gauge/1/click", {"x": 1, "y": 1}, 503),
                                     ("/api/gauge/1/variable", {"token": 41, "value": "1"}, 503),
                                     ("/api/gauge/1/reload", {}, 503),
                                     ("/api/gauge/0/click", {"x": 100, "y": 20}, 200)]:
            with self.subTest(path=path):
                asked = time.monotonic()
                status, reply = self.server.post(path, body)
                self.assertEqual(status, expected, reply)
                self.assertLess(time.monotonic() - asked, 1, "answered only after a wait")
        self.assertIsNone(self.server.state()["gauges"][0]["fault"])


def patched_module(source, target, routine, code):
    """A copy of the module `source` whose routine (update, install, ...) begins with `code`."""
    text = subprocess.run([RIG, "inspect", source], capture_output=True, text=True, check=True).stdout
    base = int(re.search(r"loaded by the rig at (0x[0-9A-Fa-f]+)", text).group(1), 16)
    rva = int(re.search(routine + r" (0x[0-9A-Fa-f]+)", text).group(1), 16) - base
    with open(source, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    for i in range(sections):
        size, address, raw_size, raw = struct.unpack_from("<IIII", data, pe + 24 + optional + 40 * i + 8)
        if address <= rva < address + raw_size:
            data[raw + rva - address:raw + rva - address + len(code)] = code
            break
    else:
        raise AssertionError("%s of %s is in no section" % (routine, source))
    with open(target, "wb") as f:
        f.write(data)


class IsolationTest(unittest.TestCase):
    """A gauge inside a long call holds up only itself: beside tesmar, ombrel
    with a jmp $ at its update (patched at test time), which loops until the
    rig stops it, again on every reload."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        looping = os.path.join(cls.folder.name, "looping.gau")
        patched_module(os.path.join(MODULES, "ombrel.gau"), looping, "update", b"\xEB\xFE")
        cls.server = Server("tesmar.gau", looping)

    @classmethod
    def tearDownClass(cls):
        code, out, err = cls.server.stop()
        cls.folder.cleanup()
        assert code == 0, err

    def reload(self):
        asked = time.monotonic()
        status, reply = self.server.post("/api/gauge/1/reload", {})
        return status, reply, time.monotonic() - asked

    def test_a_looping_gauge_holds_up_neither_the_page_nor_the_other_gauges(self):
        stop, reloads = threading.Event(), []

        def keep_reloading():  # each reload runs into the loop again
            while not stop.is_set():
                reloads.append(self.reload())

        reloader = threading.Thread(target=keep_reloading)
        reloader.start()
        try:
            first, start, worst = self.server.state(), time.monotonic(), 0
            while time.monotonic() - start < 3:
                asked = time.monotonic()
                state = self.server.state()
                worst = max(worst, time.monotonic() - asked)
                time.sleep(0.05)
            rate = (state["gauges"][0]["updates"] - first["gauges"][0]["updates"]) / (time.monotonic() - start)
        finally:
            stop.set()
            reloader.join()
        self.assertLess(worst, 1.0)
        self.assertGreater(rate, 12, "updates a second of the other gauge")
        self.assertIsNone(state["gauges"][0]["fault"])
        self.assertEqual(self.server.post("/api/gauge/0/click", {"x": 100, "y": 20})[0], 200)
        self.assertGreater(len(reloads), 2)
        for status, reply, _ in reloads:
            self.assertEqual(status, 200)
            self.assertIn("update", reply["fault"])  # the loop was stopped, as a fault of update

    def test_requests_a_busy_gauge_cannot_take_soon_are_refused_not_kept_waiting(self):
        answers = []
        clients = [threading.Thread(target=lambda: answers.append(self.reload())) for _ in range(24)]
        for client in clients:
            client.start()
        for client in clients:
            client.join()
        self.assertEqual({status for status, _, _ in answers} | {200, 503}, {200, 503})
        refused = [(reply["error"], seconds) for status, reply, seconds in answers if status == 503]
        # At most 16 wait for the gauge; the others are told at once.
        self.assertTrue(any("requests already wait for looping.gau" in e and s < 1 for e, s in refused), refused)
        self.assertLessEqual(max(seconds for _, _, seconds in answers), 5)


class OneAnswerTest(unittest.TestCase):
    """The same click after the same value reads the same from `gauge-rig click`,
    from a script played by `gauge-rig run` and from the live panel: the same
    line, the same JSON, the same refusal or warning."""

    def cli(self, module, settings, x, y, *extra):
        args = [RIG, "click", os.path.join(MODULES, module), str(x), str(y), *extra]
        for token, value in settings:
            args += ["--set", "%d=%s" % (token, value)]
        return subprocess.run(args, capture_output=True, text=True)

    def script(self, module, settings, x, y):
        lines = ["load " + os.path.join(MODULES, module)]
        lines += ["set %d=%s" % setting for setting in settings]
        lines += ["click %s %s" % (x, y)]
        with tempfile.TemporaryDirectory() as out:
            result = subprocess.run([RIG, "run", "-", "-o", os.path.join(out, "frames")], input="\n".join(lines) + "\n",
                                    capture_output=True, text=True)
        said = [line for line in result.stderr.splitlines() if line.startswith("[%d/" % len(lines))]
        prefix = "[%d/%d] click %s %s: " % (len(lines), len(lines), x, y)
        return result, said[0][len(prefix):] if said and said[0].startswith(prefix) else None

    def panel(self, module, settings, x, y):
        """The answers of the panel to the settings, then to the click."""
        server = Server(module)
        try:
            answers = [server.post("/api/gauge/0/variable", {"token": token, "value": value})
                       for token, value in settings]
            return answers, server.post("/api/gauge/0/click", {"x": x, "y": y})
        finally:
            server.stop()

    def test_a_click_reads_the_same_everywhere(self):
        for module, settings, x, y, expected in [
                ("korrin.gau", [], 60, 75, "event 65580 (AP key) value 1 from the module: token 103 0 -> 1"),
                ("korrin.gau", [(45, "359")], 90, 20, "token 45 359 -> 0"),
                ("tesmar.gau", [(23, "123.45")], 100, 20, "token 23 0x2345 -> 0x2350"),
                ("tesmar.gau", [(23, "0x2399")], 40, 20, "token 23 0x2399 -> 0x2499"),
                ("korrin.gau", [], 1, 1, "no region takes it"),
                ("pavlet.gau", [], 20, 20, "action returned")]:
            with self.subTest(module=module, settings=settings, x=x, y=y):
                cli = self.cli(module, settings, x, y)
                self.assertEqual(cli.returncode, 0, cli.stderr)
                line = cli.stdout.splitlines()[0]
                self.assertIn(expected, line)
                run, said = self.script(module, settings, x, y)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(said, line, run.stderr)
                answers, (status, reply) = self.panel(module, settings, x, y)
                self.assertEqual([a[0] for a in answers], [200] * len(settings), answers)
                self.assertEqual(status, 200, reply)
                self.assertEqual(reply["text"], line)
                document = json.loads(self.cli(module, settings, x, y, "--json").stdout)
                for key in ("module", "gauge", "calls"):
                    del document[key]
                self.assertEqual(reply["click"], document)

    def test_a_value_or_click_is_refused_or_warned_about_alike(self):
        for settings, x, message, refused in [
                ([(45, "1e400")], 60, 'value "1e400" of token 45 is too large for a 64-bit float', True),
                ([(23, "-1")], 60, 'value "-1" of token 23 is neither a frequency', True),
                ([], 50000, "click coordinate 50000 is out of range: -32768 to 32767", True),
                ([(999, "5")], 60, "korrin.gau reads no variable 999: the value is kept", False)]:
            with self.subTest(settings=settings, x=x):
                cli = self.cli("korrin.gau", settings, x, 75)
                run, said = self.script("korrin.gau", settings, x, 75)
                answers, (status, reply) = self.panel("korrin.gau", settings, x, 75)
                if refused:
                    self.assertEqual((cli.returncode, run.returncode), (2, 2), cli.stderr + run.stderr)
                    self.assertIn(message, cli.stderr)
                    self.assertIn(message, run.stderr)
                    errors = [a[1].get("error", "") for a in answers if a[0] == 400]
                    if status == 400:
                        errors.append(reply["error"])
                    self.assertEqual(len(errors), 1, (answers, reply))
                    self.assertIn(message, errors[0])
                else:
                    self.assertEqual((cli.returncode, run.returncode, status), (0, 0, 200))
                    self.assertIn("warning: ", cli.stderr)
                    self.assertIn(message, cli.stderr)
                    self.assertIn(message, said)
                    self.assertIn(message, answers[0][1]["warning"])


class ListenFailureTest(unittest.TestCase):
    """The server failing under serve, not a signal: exit 1 with the OS's reason, never a clean stop.
    A preloaded library (failing_socket.c) makes one socket call fail."""

    def serve_with_failing(self, call, number):
        env = dict(os.environ, LD_PRELOAD=os.environ["GAUGE_FAILING_SOCKET"],
                   GAUGE_FAIL_CALL=call, GAUGE_FAIL_ERRNO=str(number))
        return subprocess.run([RIG, "serve", os.path.join(MODULES, "ombrel.gau"), "--port", "0"],
                              capture_output=True, text=True, timeout=30, env=env)

    def test_a_failing_socket_call_is_exit_1_with_its_reason(self):
        cases = [("accept", errno.ENOBUFS, r"stopped listening on 127\.0\.0\.1:[1-9]\d*: "),
                 ("accept", errno.EPROTO, r"stopped listening on 127\.0\.0\.1:[1-9]\d*: "),
                 ("listen", errno.EACCES, r"cannot listen on 127\.0\.0\.1:0: ")]
        for call, number, where in cases:
            with self.subTest(call=call, errno=errno.errorcode[number]):
                proc = self.serve_with_failing(call, number)
                self.assertEqual(proc.returncode, 1, (proc.stdout, proc.stderr))
                self.assertRegex(proc.stderr, "^gauge-rig serve: " + where + re.escape(os.strerror(number)) + "\n$")
                self.assertNotIn("stopped (", proc.stdout)

    def test_the_library_fails_only_the_call_it_is_told_to(self):
        env = dict(os.environ, LD_PRELOAD=os.environ["GAUGE_FAILING_SOCKET"], GAUGE_FAIL_CALL="none")
        proc = subprocess.Popen([RIG, "serve", os.path.join(MODULES, "ombrel.gau"), "--port", "0"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        try:
            port = int(re.search(r"http://127\.0\.0\.1:(\d+)/", proc.stdout.readline()).group(1))
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", "/api/state")
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
        finally:
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=15)
        self.assertEqual((proc.returncode, err), (0, ""))
        self.assertIn("stopped (SIGTERM)", out)


class BrowserTest(unittest.TestCase):
    """The page in headless Chromium: a click on the AP key lights the AP lamp
    on a later frame; the radio altimeter follows its height; a bad value is refused; a
    module that faults is shown stopped beside the others."""

    def setUp(self):
        self.server = Server("korrin.gau", "pavlet.gau", FAULTY)
        self.profile = tempfile.TemporaryDirectory()
        self.driver = chromium(self.profile.name)

    def tearDown(self):
        self.driver.quit()
        self.profile.cleanup()
        if self.server.proc.poll() is None:
            self.server.proc.kill()

    def wait(self, condition, what, timeout=10):
        from selenium.webdriver.support.ui import WebDriverWait
        return WebDriverWait(self.driver, timeout).until(lambda d: condition(), message=what)

    def white_pixels(self, gauge, x, y, w, h):
        """Pure white pixels of the picture as the browser holds it, inside a box of gauge pixels."""
        return self.driver.execute_script("""
            const [id, x, y, w, h] = arguments;
            const img = document.querySelector(`img[data-gauge="${id}"]`);
            if (!img || !img.complete || !img.naturalWidth) return -1;
            const c = document.createElement("canvas");
            c.width = img.naturalWidth; c.height = img.naturalHeight;
            const g = c.getContext("2d");
            g.drawImage(img, 0, 0);
            const d = g.getImageData(x, y, w, h).data;
            let n = 0;
            for (let i = 0; i < d.length; i += 4) n += d[i] === 255 && d[i + 1] === 255 && d[i + 2] === 255;
            return n;""", gauge, x, y, w, h)

    def click_gauge_pixel(self, gauge, x, y):
        from selenium.webdriver.common.action_chains import ActionChains
        img = self.driver.find_element("css selector", 'img[data-gauge="%d"]' % gauge)
        size = img.size
        scale = size["width"] / self.driver.execute_script("return arguments[0].naturalWidth", img)
        # Offsets count from the element's centre.
        ActionChains(self.driver).move_to_element_with_offset(
            img, int((x + 0.5) * scale - size["width"] / 2), int((y + 0.5) * scale - size["height"] / 2)).click().perform()

    def set_variable(self, gauge, token, text):
        from selenium.webdriver.common.keys import Keys
        field = self.driver.find_element("css selector", '#gauge-%d input[data-token="%d"]' % (gauge, token))
        field.click()
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(text, Keys.ENTER)

    def message(self, gauge):
        return self.driver.find_element("css selector", "#gauge-%d .message" % gauge)

    def texts(self, gauge):
        # textContent: the readout's leading blanks count.
        return self.driver.find_element("css selector", "#gauge-%d .texts" % gauge).get_attribute("textContent")

    def test_click_the_ap_key_set_the_height_refuse_a_bad_value_then_stop(self):
        self.driver.get(self.server.url)
        ap_lamp = (0, 50, 66, 29, 17)  # korrin, the AP lamp's box
        self.wait(lambda: self.white_pixels(*ap_lamp) >= 0, "the autopilot's picture")
        self.assertEqual(self.white_pixels(*ap_lamp), 0, "the AP lamp is dark at first")

        self.click_gauge_pixel(0, 60, 75)  # the AP key
        self.wait(lambda: self.white_pixels(*ap_lamp) > 20, "the AP lamp lit after a click on the AP key")
        self.assertIn("-> korrin.gau: click (60, 75) 0x20000000: region record 3",
                      self.driver.find_element("id", "window-message").text)
        self.assertIn("event 65580 (AP key) value 1 from the module: token 103 0 -> 1",
                      self.driver.find_element("id", "window-message").text)
        self.assertEqual(self.server.value(0, 103), "1")

        self.wait(lambda: '"     -3"' in self.texts(1), "the altimeter's readout at height 0")
        self.set_variable(1, 73, "500")  # 500 m: 500 x 3.28083 - 3 = 1637.4 ft
        self.wait(lambda: '"   1637"' in self.texts(1), "the altimeter's readout at 500 m")

        self.set_variable(1, 73, "five hundred")
        self.wait(lambda: "refused" in self.message(1).get_attribute("class"), "the refusal shown")
        self.assertIn('value "five hundred" of token 73 is not a number', self.message(1).text)
        self.assertEqual(self.server.value(1, 73), "500")
        self.assertIn('"   1637"', self.texts(1))

        # A module that broke a rule is shown stopped, with its fault, beside the others.
        self.assertIn("fault: write to read-only memory", self.driver.find_element("css selector", "#gauge-2 .fault").text)
        self.assertTrue(self.driver.find_element("css selector", "#gauge-2 button").is_displayed())

        code, out, err = self.server.stop()
        self.assertEqual((code, err), (0, ""))
        self.assertIn("stopped (SIGINT)", out)
        self.wait(lambda: "not answering" in self.driver.find_element("id", "status").text,
                  "the page telling that the rig is gone")

class PanelBuilderTest(unittest.TestCase):
    """The page as a panel builder uses it, in headless Chromium: click areas
    outlined and read on hover, reached from the keyboard; a selection that
    survives the updates; a narrow window; a session saved and played by run."""

    def setUp(self):
        self.server = Server("korrin.gau", "tesmar.gau", "pavlet.gau", "ombrel.gau")
        self.profile = tempfile.TemporaryDirectory()
        self.driver = chromium(self.profile.name)
        self.driver.get(self.server.url)
        self.wait(lambda: self.css_all('.placed[data-gauge="0"] .region'), "korrin's click regions")

    def tearDown(self):
        self.driver.quit()
        self.profile.cleanup()
        if self.server.proc.poll() is None:
            self.server.stop()

    wait = BrowserTest.wait
    white_pixels = BrowserTest.white_pixels

    def css(self, selector):
        return self.driver.find_element("css selector", selector)

    def css_all(self, selector):
        return self.driver.find_elements("css selector", selector)

    def test_click_areas_are_outlined_on_demand_and_hover_reads_a_region(self):
        from selenium.webdriver.common.action_chains import ActionChains
        region = self.css('.placed[data-gauge="0"] .region[data-record="3"]')
        outline = lambda: region.value_of_css_property("outline-style")
        self.assertEqual(outline(), "none")
        self.css("#outline").click()
        self.assertEqual(outline(), "dashed")
        self.assertEqual(len(self.css_all('.placed[data-gauge="0"] .region')), 17)  # every clickable region of the autopilot
        ActionChains(self.driver).move_to_element(self.css('.placed[data-gauge="2"] .region[data-record="4"]')).perform()
        readout = lambda: self.css("#region-readout").text
        self.wait(lambda: "record 4" in readout(), "the hover readout")
        self.assertEqual(readout(),
                         "pavlet.gau: record 4 · left area · box (1, 1) 30 × 30 · mouse mask 0x20000000 (left button)"
                         " · cursor 3 · action " + re.search(r"action (0x[0-9A-F]{8})", readout()).group(1)
                         + ": calls dh_decrease_action: the decision height setting - 10, shown")
        # A region that takes the left button and its held bit reads both names.
        ActionChains(self.driver).move_to_element(self.css('.placed[data-gauge="1"] .region')).perform()
        self.wait(lambda: "tesmar.gau: record" in readout(), "tesmar's readout")
        self.assertIn("mouse mask 0x20200000 (left button + left button held)", readout())
        # Off the region, still in the window (between two gauges): the readout goes.
        point_at_window_pixel(self.driver, self.server, self.server.state()["windows"][0]["gauges"][1]["x"] - 4, 5)
        self.wait(lambda: readout() == "", "the readout gone once the pointer left the region")
        self.css("#outline").click()
        self.assertEqual(outline(), "none")

    def test_tab_to_the_ap_key_and_enter_lights_the_ap_lamp(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        ap_lamp = (0, 50, 66, 29, 17)
        self.wait(lambda: self.white_pixels(*ap_lamp) == 0, "the AP lamp dark")
        focused = None
        for _ in range(60):
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
            focused = self.driver.switch_to.active_element
            if focused.get_attribute("data-record") == "3":
                break
        self.assertEqual(focused.get_attribute("data-record"), "3", "Tab reaches the AP key's region")
        self.assertEqual(focused.value_of_css_property("outline-style"), "solid")  # a visible focus
        ActionChains(self.driver).send_keys(Keys.ENTER).perform()
        self.wait(lambda: self.white_pixels(*ap_lamp) > 20, "the AP lamp lit after Enter on the AP key")
        self.assertRegex(self.css("#window-message").text, r"^korrin\.gau: click \(\d+, \d+\) 0x20000000: region record 3 ")
        self.assertIn("event 65580 (AP key) value 1 from the module: token 103 0 -> 1", self.css("#window-message").text)

    def test_a_selection_in_the_page_survives_the_updates(self):
        self.server.post("/api/gauge/2/variable", {"token": 73, "value": "100"})
        self.wait(lambda: "feet above ground" in self.css("#gauge-2 .shown").text, "what the altimeter shows")
        # Texts that stay the same while the gauges run: what a token does, a readout, a quantity shown.
        for selector in ["#gauge-2 .does", "#gauge-0 .texts li", "#gauge-2 .shown li"]:
            with self.subTest(selector=selector):
                self.driver.execute_script("""
                    const e = document.querySelector(arguments[0]);
                    const range = document.createRange(); range.selectNodeContents(e);
                    const sel = window.getSelection(); sel.removeAllRanges(); sel.addRange(range);""", selector)
                selected = self.driver.execute_script("return window.getSelection().toString()")
                self.assertTrue(selected)
                time.sleep(2)  # 36 frames and 20 polls later
                self.assertEqual(self.driver.execute_script("return window.getSelection().toString()"), selected)

    def test_no_sideways_scroll_at_400_pixels(self):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 400, "height": 900, "deviceScaleFactor": 1, "mobile": False})
        self.driver.refresh()
        self.wait(lambda: self.css_all('.placed[data-gauge="0"] .region'), "the page at 400 px")
        time.sleep(0.5)
        width, client = self.driver.execute_script(
            "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
        self.assertGreater(client, 370)  # 400 less a scroll bar
        self.assertLessEqual(width, client)

    def test_a_saved_session_played_by_run_gives_the_pictures_the_panel_showed(self):
        from PIL import Image
        import io
        self.css("#outline").click()
        self.server.post("/api/gauge/2/variable", {"token": 73, "value": "300"})
        self.server.post("/api/gauge/2/variable", {"token": 5, "value": "1"})
        self.server.post("/api/gauge/0/click", {"x": 60, "y": 75})
        self.server.post("/api/gauge/1/click", {"x": 100, "y": 20})
        self.server.post("/api/gauge/2/click", {"x": 10, "y": 15})
        self.server.post("/api/gauge/3/variable", {"token": 41, "value": "-20"})
        self.server.post("/api/gauge/3/variable", {"token": 44, "value": "1"})
        time.sleep(0.5)
        self.css("#play").click()  # pause
        self.wait(lambda: self.css("#play").text == "Play", "the panel paused")
        self.css("#step").click()
        time.sleep(0.5)
        status, session = self.server.request("GET", "/api/session.txt")
        self.assertEqual(status, 200)
        shown = [self.server.request("GET", "/api/gauge/%d/picture.png" % i)[1] for i in range(4)]
        with tempfile.TemporaryDirectory() as folder:
            script = os.path.join(folder, "session.txt")
            with open(script, "wb") as f:
                f.write(session)
            proc = subprocess.run([RIG, "run", script, "-o", os.path.join(folder, "out")], capture_output=True,
                                  text=True, timeout=120)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            names = re.findall(r"^picture (\S+)$", session.decode(), re.M)
            self.assertEqual(len(names), 4)
            for name, png in zip(names, shown):
                with self.subTest(picture=name):
                    ran = Image.open(os.path.join(folder, "out", name + ".png")).convert("RGBA")
                    panel = Image.open(io.BytesIO(png)).convert("RGBA")
                    self.assertEqual(ran.size, panel.size)
                    self.assertEqual(ran.tobytes(), panel.tobytes())

    def test_the_approach_plays_in_the_panel_and_in_run(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "approach.txt")) as f:
            text = f.read()
        status, reply = self.server.post("/api/script", {"name": "approach.txt", "text": text})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["frames"], 595)
        self.driver.execute_script("document.getElementById('speed').value = '4';"
                                   "document.getElementById('speed').dispatchEvent(new Event('change'))")
        self.css("#play").click()
        self.wait(lambda: "played, frame 595 of 595" in self.css("#script-status").text, "the approach played", 60)
        self.assertIn("shown as -3, red", self.css("#gauge-2 .shown").text)
        self.assertIn("lamps lit: AP HDG APR", self.css("#gauge-0 .shown").text)
        self.assertIn("frequency shown: 119.65 MHz", self.css("#gauge-1 .shown").text)
        with tempfile.TemporaryDirectory() as folder:
            script = os.path.join(folder, "approach.txt")
            with open(script, "w") as f:
                f.write(text.replace("build/modules/", MODULES.rstrip("/") + "/"))
            proc = subprocess.run([RIG, "run", script, "-o", os.path.join(folder, "out"), "--animation", os.path.join(folder, "a.gif")],
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertIn("(595 frames)", proc.stderr)


class WindowTest(unittest.TestCase):
    """The four modules in one window in headless Chromium at 1500 x 1000: all in
    the first screen, clicked in window pixels, the pointer's window and gauge
    pixel read out."""

    def setUp(self):
        self.server = Server("korrin.gau", "tesmar.gau", "pavlet.gau", "ombrel.gau")
        self.profile = tempfile.TemporaryDirectory()
        self.driver = chromium(self.profile.name, "1500,1000")
        self.driver.get(self.server.url)
        self.wait(lambda: len(self.css_all(".placed img")) == 4 and all(
            self.driver.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 0", img)
            for img in self.css_all(".placed img")), "the four pictures")

    tearDown = PanelBuilderTest.tearDown
    wait = BrowserTest.wait
    white_pixels = BrowserTest.white_pixels
    css = PanelBuilderTest.css
    css_all = PanelBuilderTest.css_all

    def place(self, gauge):
        return next(p for p in self.server.state()["windows"][0]["gauges"] if p["id"] == gauge)

    def point_at_window_pixel(self, x, y):
        return point_at_window_pixel(self.driver, self.server, x, y)

    def test_every_gauge_is_in_the_first_screen_side_by_side(self):
        screen = self.driver.execute_script("return [window.innerWidth, window.innerHeight]")
        boxes = [img.rect for img in self.css_all(".placed img")]
        for box in boxes:
            self.assertLessEqual(box["x"] + box["width"], screen[0], box)
            self.assertLessEqual(box["y"] + box["height"], screen[1], box)
        # One row, left to right in the order given, at the page's 2x.
        self.assertEqual(len({round(b["y"]) for b in boxes}), 1, boxes)
        self.assertEqual([b["x"] for b in boxes], sorted(b["x"] for b in boxes))
        self.assertEqual([round(b["width"]) for b in boxes], [700, 240, 202, 14])

    def test_a_click_on_the_ap_keys_place_lights_the_lamp_and_the_log_names_korrin(self):
        ap_lamp = (0, 50, 66, 29, 17)
        self.wait(lambda: self.white_pixels(*ap_lamp) == 0, "the AP lamp dark")
        korrin = self.place(0)
        self.point_at_window_pixel(korrin["x"] + 60, korrin["y"] + 75).click().perform()
        self.wait(lambda: self.white_pixels(*ap_lamp) > 20, "the AP lamp lit after a click on the AP key's place")
        self.wait(lambda: "korrin.gau: window (" in self.css("#log li").text, "the click in the log")
        self.assertRegex(self.css("#log li").text,
                         r"^frame \d+ korrin\.gau: window \(60, 75\): click \(60, 75\) 0x20000000: region record 3 ")

    def test_the_pointer_readout_gives_the_window_and_the_gauge_pixel(self):
        tesmar = self.place(1)
        x, y = tesmar["x"] + 100, tesmar["y"] + 20
        self.point_at_window_pixel(x, y)
        self.wait(lambda: self.css("#pointer").text, "the pointer readout")
        self.assertEqual(self.css("#pointer").text, "window (%d, %d) · tesmar.gau (100, 20)" % (x, y))
        # Between two gauges: a window pixel and no gauge.
        self.point_at_window_pixel(tesmar["x"] - 3, 5)
        self.wait(lambda: "no gauge" in self.css("#pointer").text, "the gap between korrin and tesmar")
        self.assertEqual(self.css("#pointer").text, "window (%d, 5) · no gauge" % (tesmar["x"] - 3))
        # The click line a script would write reaches the same region as the page's click.
        status, reply = self.server.post("/api/window/click", {"x": x, "y": y})
        self.assertEqual(status, 200, reply)
        self.assertIn("-> tesmar.gau: click (100, 20) 0x20000000: region record", reply["text"])



class TruthTest(unittest.TestCase):
    """What the page says is so, in headless Chromium: a refusal stays until the
    next action, the status line gives the updates really run, the click
    choices carry the names of the rig's table."""

    setUp = WindowTest.setUp
    tearDown = PanelBuilderTest.tearDown
    wait = BrowserTest.wait
    css = PanelBuilderTest.css
    css_all = PanelBuilderTest.css_all

    def test_a_refused_script_keeps_its_reason_until_the_next_action(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
            f.write("load nowhere.gau\nupdate 3\n")
            f.flush()
            self.css("#script-file").send_keys(f.name)
            self.wait(lambda: "is not one of the modules served here" in self.css("#refusal").text, "the refusal")
            time.sleep(2)
        self.assertIn("nowhere.gau is not one of the modules served here", self.css("#refusal").text)
        self.assertTrue(self.css("#refusal").is_displayed())
        self.css("#play").click()  # the next action
        self.wait(lambda: self.css("#refusal").text == "", "the reason cleared by the next action")
        # A panel step is refused with its reason too: the page would not show the panel it opens.
        status, reply = self.server.post("/api/script", {"name": "p.txt", "text": "panel panel.cfg\nupdate 1\n"})
        self.assertEqual(status, 400, reply)
        self.assertIn("p.txt:1: a panel step plays in gauge-rig run", reply["error"])

    def test_the_status_line_gives_the_rate_the_gauges_really_run_at(self):
        from selenium.webdriver.support.ui import Select
        status = lambda: self.css("#status").text
        rate = lambda: int(re.search(r"· (\d+) updates? a second", status()).group(1))
        self.wait(lambda: rate() >= 12, "the gauges running")  # 18 a second, less on a busy machine
        self.css("#play").click()
        self.wait(lambda: "0 updates a second (paused)" in status(), "no updates while paused", 5)
        time.sleep(1)
        self.assertIn("0 updates a second (paused)", status())
        Select(self.css("#speed")).select_by_value("0.25")
        self.css("#play").click()
        self.wait(lambda: "(speed 0.25×)" in status() and rate() > 0, "updates at a quarter speed", 5)
        time.sleep(1.5)
        self.assertLessEqual(rate(), 6, status())  # 4.5 a second, never the nominal 18

    def test_the_click_choices_are_named_from_the_rigs_table(self):
        from selenium.webdriver.support.ui import Select
        choices = [o.text for o in Select(self.css("#event")).options]
        self.assertEqual(choices, ["left button (0x20000000)", "left button held (0x00200000)",
                                   "right button (0x00400000)"])
        self.assertEqual(Select(self.css("#event")).first_selected_option.text, "left button (0x20000000)")
        # The command line's help walks the same table.
        help_text = subprocess.run([RIG, "click", "--help"], capture_output=True, text=True).stdout
        self.assertIn("0x20000000 left button, 0x00200000 left button held, 0x00400000 right button",
                      " ".join(help_text.split()))


def example_panel(name="panel.cfg"):
    return os.path.join(os.environ.get("GAUGE_EXAMPLE_PANEL", os.path.join(MODULES, "..", "examples", "Panel")), name)


class ConfigTest(unittest.TestCase):
    """serve CONFIG: the example panel's window on its background with the four
    gauges where its lines place them, in headless Chromium at 1500 x 1000;
    clicks through the panel's hit test; what the checks find, on the page."""

    def setUp(self):
        self.server = Server(example_panel())
        self.profile = tempfile.TemporaryDirectory()
        self.driver = chromium(self.profile.name, "1500,1000")
        self.driver.get(self.server.url)
        self.wait(lambda: len(self.css_all(".placed img")) == 4 and all(
            self.driver.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 0", img)
            for img in self.css_all(".placed img")), "the four pictures")

    tearDown = PanelBuilderTest.tearDown
    wait = BrowserTest.wait
    white_pixels = BrowserTest.white_pixels
    css = PanelBuilderTest.css
    css_all = PanelBuilderTest.css_all

    def test_one_window_on_its_background_with_every_gauge_at_its_line_in_the_first_screen(self):
        window = self.server.state()["windows"]
        self.assertEqual(len(window), 1)
        window = window[0]
        self.assertEqual((window["name"], window["title"]), ("window00", '[Window00] "Example panel"'))
        # The lines' X, Y and the design_width rule: korrin at its 370 (its 350 x 122 pixels as they are),
        # pavlet at 114 = twice its 57, ombrel at 14 = twice its 7.
        places = {p["id"]: (p["x"], p["y"], p["width"], p["height"]) for p in window["gauges"]}
        self.assertEqual(places, {0: (24, 30, 350, 122), 1: (400, 30, 120, 40), 2: (400, 96, 202, 62),
                                  3: (612, 30, 14, 100)})
        background = self.css(".window .background")
        self.assertTrue(self.driver.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 0",
                                                   background))
        screen = self.driver.execute_script("return [window.innerWidth, window.innerHeight]")
        box = self.css(".window").rect
        self.assertLessEqual(box["x"] + box["width"], screen[0], box)
        self.assertLessEqual(box["y"] + box["height"], screen[1], box)
        for img in self.css_all(".placed img"):
            r = img.rect
            self.assertTrue(box["x"] <= r["x"] and r["x"] + r["width"] <= box["x"] + box["width"] + 0.5, r)
            self.assertTrue(box["y"] <= r["y"] and r["y"] + r["height"] <= box["y"] + box["height"] + 0.5, r)
        # Each drawn at its place's size on the page, at the page's 2x.
        scale = box["width"] / window["width"]
        for gauge, (x, y, w, h) in places.items():
            r = self.css('.placed[data-gauge="%d"] img' % gauge).rect
            self.assertAlmostEqual(r["x"] - box["x"], x * scale, delta=1)
            self.assertAlmostEqual(r["width"], w * scale, delta=1)

    def test_a_click_on_the_ap_keys_place_lights_the_lamp_and_the_log_names_korrin(self):
        ap_lamp = (0, 50, 66, 29, 17)
        self.wait(lambda: self.white_pixels(*ap_lamp) == 0, "the AP lamp dark")
        point_at_window_pixel(self.driver, self.server, 24 + 60, 30 + 75).click().perform()
        self.wait(lambda: self.white_pixels(*ap_lamp) > 20, "the AP lamp lit after a click on the AP key's place")
        self.wait(lambda: "korrin.gau: window00 (" in self.css("#log li").text, "the click in the log")
        self.assertRegex(self.css("#log li").text,
                         r"^frame \d+ korrin\.gau: window00 \(84, 105\): click \(60, 75\) 0x20000000 on gauge00 "
                         r"korrin!korrin: region record 3 ")
        self.assertIn("event 65580 (AP key)", self.css("#window-message").text)

    def test_the_pointer_readout_gives_the_window_and_the_gauge_pixel(self):
        # pavlet at twice its size: window pixel (400 + 31, 96 + 21) shows its pixel (15, 10).
        point_at_window_pixel(self.driver, self.server, 431, 117)
        self.wait(lambda: self.css("#pointer").text, "the pointer readout")
        self.assertEqual(self.css("#pointer").text, "window00 (431, 117) · pavlet.gau (15, 10)")
        # The same window pixel through the API reaches pavlet's left area at that gauge pixel.
        status, reply = self.server.post("/api/window/click", {"window": 0, "x": 431, "y": 117})
        self.assertEqual(status, 200, reply)
        self.assertIn("window00 (431, 117): click (15, 10) 0x20000000 on gauge02 pavlet!Quillon: region record 4",
                      reply["text"])
        # On the background, off every region: nothing is sent.
        status, reply = self.server.post("/api/window/click", {"x": 5, "y": 5})
        self.assertEqual(reply["text"], "window00 (5, 5): 0x20000000: no gauge's region takes it; nothing is sent or called")


class ConfigChecksTest(unittest.TestCase):
    """What the checks of a configuration find: on the command line when serve
    starts and on the page, each pointing at its line."""

    def test_the_mistakes_are_listed_on_the_page_at_their_lines(self):
        server = Server(example_panel("mistakes.cfg"))
        profile = tempfile.TemporaryDirectory()
        driver = chromium(profile.name)
        try:
            expected = subprocess.run([RIG, "panel", example_panel("mistakes.cfg")], capture_output=True, text=True)
            driver.get(server.url)
            from selenium.webdriver.support.ui import WebDriverWait
            WebDriverWait(driver, 10).until(lambda d: d.find_elements("css selector", "#checks li"))
            items = driver.find_elements("css selector", "#checks li")
            texts = [li.find_element("css selector", "div").text for li in items]
            findings = re.findall(r"^\S+:\d+:\d+: (?:error|warning|note): .*$", expected.stdout + expected.stderr, re.M)
            self.assertTrue(findings)
            self.assertEqual(texts, findings)
            # Each points at its line: the line as written, and a caret under the column.
            with open(example_panel("mistakes.cfg"), encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
            for li, text in zip(items, texts):
                line, column = map(int, re.match(r"^\S+:(\d+):(\d+):", text).groups())
                if line == 0:
                    continue
                shown = li.find_element("css selector", "pre").text.split("\n")
                self.assertEqual(shown[0], "%4d | %s" % (line, lines[line - 1]))
                self.assertEqual(shown[1], "     | " + " " * (column - 1) + "^")
        finally:
            driver.quit()
            profile.cleanup()
            code, out, err = server.stop()
        self.assertEqual(code, 0, err)
        self.assertEqual([l for l in err.splitlines() if re.match(r"^\S+:\d+:\d+: ", l)], findings)


if __name__ == "__main__":
    RIG, MODULES = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
