"""Proxies end to end: the check and the change reach the local activity
service through the local CONNECT proxy (simulator/connect_proxy.py) when
the proxy variables name it, and under Wine when the Windows settings in
the registry name it; the log shows the proxy in one line before each
request's trace."""

import base64
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass
from pathlib import Path

from activity import DEFAULT_PORT, ActivityService
from harness import BUILD_DIR, WINE, WINE_PREFIX, ServiceTestCase, ToolTestCase, error_line, service_configuration_problem
from proxy import ConnectProxy

# The tunnel that the proxy must record for a request to the service.
SERVICE = "localhost:%d" % DEFAULT_PORT
RUNTIME = "runtime 7.10.2.500\n"
# Two sticks for the change command: two reports.
TWO_STICKS = RUNTIME + "stick 3-1 firmware=2.2 firmcodes=104729\nstick 3-2 firmware=1.30 firmcodes=104729\n"
CHECK_NONE = "Internet:yes\nHIDChangeNumber:0\nFirmwareUpdateNumber:0\n"
CHECK_NO_INTERNET = "Internet:no\nHIDChangeNumber:0\nFirmwareUpdateNumber:0\n"
TRACE_PREFIXES = ("== Info: ", "=> Send ", "<= Recv ", "== Unknown data: ")
VERDICT = re.compile(r"HTTP request ok\.|CURL error: \d+|HTTP status code wrong: \d+|CURL status code error: \d+")


@dataclass
class Exchange:
    """One request as the log shows it."""
    url: str
    proxy_line: str | None  # the line just before the trace, when it names a proxy
    verdict: str
    start: int  # index of the first trace line
    end: int  # index of the first line after the trace


def exchanges(lines):
    """Every request in a run's log lines, in order."""
    found = []
    for index, line in enumerate(lines):
        if not line.startswith("HTTP request: "):
            continue
        trace = next(k for k in range(index + 1, len(lines)) if lines[k].startswith(TRACE_PREFIXES))
        end = next(k for k in range(trace, len(lines))
                   if lines[k].startswith("HTTP response") or VERDICT.fullmatch(lines[k]))
        verdict = next(lines[k] for k in range(end, len(lines)) if VERDICT.fullmatch(lines[k]))
        before = lines[trace - 1]
        found.append(Exchange(url=line[len("HTTP request: "):],
                              proxy_line=before if before.startswith("HTTP proxy: ") else None,
                              verdict=verdict, start=trace, end=end))
    return found


def without_trace(lines):
    """The tool's own lines: libcurl's trace of each request left out."""
    kept = list(lines)
    for exchange in reversed(exchanges(lines)):
        del kept[exchange.start:exchange.end]
    return kept


def closed_port():
    """A loopback port that nothing listens on (bound and let go at once)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ProxyTestCase(ServiceTestCase):
    """The service and a CONNECT proxy for the class, both with clean
    records for each test."""

    proxy = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.proxy_dir = Path(tempfile.mkdtemp(prefix="stickwell-proxy-"))
        try:
            cls.proxy = ConnectProxy(cls.proxy_dir).start()
        except Exception:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.proxy is not None:
            cls.proxy.stop()
            shutil.rmtree(cls.proxy_dir, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.proxy.set_control()
        self.proxy.clear_records()
        self.home.install_cmu32()

    def check(self, env=None):
        run = self.home.run("--checkHIDCompatibility", env=env)
        self.assertEqual(run.code, 0, run.stderr)
        return run

    def assertThroughProxy(self, run, source, count=1, not_for=None):
        """Each of count requests went through the test proxy, found in source."""
        line = "HTTP proxy: %s from %s" % (self.proxy.url, source)
        if not_for is not None:
            line += ", not for: " + not_for
        found = exchanges(run.lines)
        self.assertEqual(len(found), count, run.lines)
        for exchange in found:
            self.assertEqual(exchange.proxy_line, line, "\n".join(l for l in run.lines if not l.startswith("=")))
            self.assertEqual(exchange.verdict, "HTTP request ok.")
        self.assertEqual([l for l in run.lines if l.startswith("HTTP proxy: ")], [line] * count)
        self.assertEqual(self.proxy.targets(), [SERVICE] * count)

    def assertDirect(self, run, proxy_line=None):
        """One request, not through the proxy; proxy_line: the line it logged."""
        found = exchanges(run.lines)
        self.assertEqual(len(found), 1, run.lines)
        self.assertEqual(found[0].proxy_line, proxy_line)
        self.assertEqual(found[0].verdict, "HTTP request ok.")
        self.assertEqual(self.proxy.targets(), [])
        self.assertEqual(len(self.service.records()), 1)


class ProxyVariablesTest(ProxyTestCase):
    """The variables as libcurl reads them; under Wine they also win over
    the Windows settings (WindowsProxySettingsTest)."""

    def test_check_and_change_through_each_variable(self):
        for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            with self.subTest(variable=name):
                self.proxy.clear_records()
                self.service.clear_records()
                run = self.check({name: self.proxy.url})
                self.assertEqual(run.stdout, CHECK_NONE)
                # Windows knows a variable under one name whatever its case:
                # the tool finds it under the name it asks for first.
                self.assertThroughProxy(run, name.lower() if WINE else name)
                self.assertEqual([r["path"] for r in self.service.records()], ["/api/HealthCheck"])

        self.proxy.clear_records()
        self.service.clear_records()
        self.home.write_state(TWO_STICKS)
        run = self.home.run("--changeHIDCompatibility", env={"https_proxy": self.proxy.url})
        self.assertEqual((run.code, run.stdout), (0, "Success\n"), (run.stderr, run.lines))
        self.assertThroughProxy(run, "https_proxy", count=2)
        self.assertEqual([r["path"] for r in self.service.records()], ["/api/report"] * 2)

    def test_proxy_password_never_reaches_any_output(self):
        # The proxy lets anybody through; what matters is what the log, the
        # standard output and the standard error show. Each row: the user
        # part written into the variable, the password as the user means it
        # (what libcurl sends, URL-decoded), and whether libcurl accepts the
        # value (then the tunnel opens) or refuses it before connecting.
        cases = [
            ("stick:s3cret-pw", "s3cret-pw", True),
            ("stick:pa:ss-x", "pa:ss-x", True),
            ("stick:pa%2Fss%40x%23y", "pa/ss@x#y", True),
            ("st%40ck:p%C3%A4ss-%25", "p\u00e4ss-%", True),
            # Unencoded outside ASCII: libcurl on Windows reads the variable
            # in the ANSI code page, so it sends and quotes other bytes.
            ("stick:p\u00e4ss-raw", "p\u00e4ss-raw", True),
            # Characters that URL syntax does not allow there unencoded.
            ("stick:pa/ss", "pa/ss", False),
            ("stick:pa#ss", "pa#ss", False),
            ("stick:p@ss-w", "p@ss-w", False),
            ("stick:pa?ss", "pa?ss", False),
        ]
        for user_part, password, accepted in cases:
            with self.subTest(user_part=user_part):
                self.proxy.clear_records()
                # A service that echoes it: the response is logged too.
                self.service.set_control(body="echo " + password)
                url = "http://%s@%s" % (user_part, self.proxy.address)
                run = self.check({"https_proxy": url})
                self.assertEqual(run.stdout, CHECK_NONE if accepted else CHECK_NO_INTERNET)
                shown = "http://%s:***@%s" % (user_part.split(":")[0], self.proxy.address)
                self.assertEqual([l for l in run.lines if l.startswith("HTTP proxy: ")],
                                 ["HTTP proxy: %s from https_proxy" % shown])
                written = user_part.split(":", 1)[1]
                forms = {written, password}
                if accepted:
                    self.assertEqual(self.proxy.targets(), [SERVICE])
                    # What libcurl really sent: the user's password, Basic.
                    sent = self.proxy.authorizations()[0]
                    self.assertTrue(sent.startswith("Basic "), sent)
                    credentials = base64.b64decode(sent[len("Basic "):])
                    self.assertIn(credentials.split(b":", 1)[1],
                                  (password.encode("utf-8"), password.encode("cp1252")))
                    forms.add(sent[len("Basic "):])
                    self.assertEqual(run.lines[run.lines.index("HTTP response:") + 1], "echo ***")
                else:
                    self.assertEqual(self.proxy.targets(), [])
                self.assertNoSecret(run, forms)

    def test_refused_proxy_values_keep_their_password(self):
        # libcurl refuses these before it connects, quoting the value; a
        # SOCKS proxy that is not there fails after libcurl has read it.
        cases = [
            "htpp://user:s3cret-pw@127.0.0.1:%d" % closed_port(),
            "user:s3cret-pw@127.0.0.1:%d" % closed_port(),
            "socks5://user:s3cret-pw@127.0.0.1:%d" % closed_port(),
            "socks5h://user:s3cret-pw@127.0.0.1:%d" % closed_port(),
        ]
        for url in cases:
            with self.subTest(url=url):
                run = self.check({"https_proxy": url})
                self.assertEqual(run.stdout, CHECK_NO_INTERNET)
                self.assertIn("HTTP proxy: %s from https_proxy" % url.replace("s3cret-pw", "***"), run.lines)
                self.assertTrue(any(l.startswith("== Info: ") and "user:***@" in l for l in run.lines), run.lines)
                self.assertNoSecret(run, {"s3cret-pw", base64.b64encode(b"user:s3cret-pw").decode()})

    def assertNoSecret(self, run, forms):
        # The log is UTF-8; a trace item's bytes are in it one character
        # each, so its UTF-8 bytes are found by taking those characters back
        # to bytes.
        text = run.log_bytes.decode("utf-8", "replace")
        outputs = {"log": text, "stdout": run.stdout, "stderr": run.stderr,
                   "trace's bytes": text.encode("latin-1", "replace").decode("utf-8", "replace")}
        for form in forms:
            for name, text in outputs.items():
                self.assertNotIn(form, text, "%r in the %s" % (form, name))

    def test_empty_variable_counts_as_unset(self):
        # libcurl reads variables through curl_getenv, which passes over an
        # empty value: the next variable in its order names the proxy, as
        # its trace and the proxy's record show.
        run = self.check({"https_proxy": "", "all_proxy": self.proxy.url})
        self.assertEqual(run.stdout, CHECK_NONE)
        self.assertThroughProxy(run, "all_proxy")
        self.assertIn("== Info: Uses proxy env variable all_proxy == '%s'" % self.proxy.url, run.lines)
        # Empty, and nothing after it: direct, and no line.
        self.proxy.clear_records()
        self.service.clear_records()
        run = self.check({"https_proxy": ""})
        self.assertDirect(run)
        self.assertFalse(any("Uses proxy env variable" in l for l in run.lines), run.lines)

    def test_no_proxy_naming_the_host_goes_direct(self):
        for name, value in (("no_proxy", "localhost"), ("NO_PROXY", "other.example,localhost")):
            with self.subTest(variable=name):
                self.proxy.clear_records()
                self.service.clear_records()
                run = self.check({"https_proxy": self.proxy.url, name: value})
                self.assertEqual(run.stdout, CHECK_NONE)
                self.assertDirect(run, "HTTP proxy: %s from https_proxy, not for: %s" % (self.proxy.url, value))
        # A list that does not name the host leaves the proxy in use.
        self.proxy.clear_records()
        run = self.check({"https_proxy": self.proxy.url, "no_proxy": "other.example"})
        self.assertThroughProxy(run, "https_proxy", not_for="other.example")

    @unittest.skipIf(WINE, "Wine's WinHTTP takes http_proxy as the machine-wide setting, which Windows does not")
    def test_http_proxy_is_not_for_https(self):
        run = self.check({"http_proxy": self.proxy.url})
        self.assertEqual(run.stdout, CHECK_NONE)
        self.assertDirect(run)

    def test_without_a_proxy_nothing_is_added(self):
        run = self.check()
        self.assertEqual(run.stdout, CHECK_NONE)
        self.assertDirect(run)
        lines = without_trace(self.assertFrame(run, ["--checkHIDCompatibility"]))
        self.assertEqual(lines, ["Check HID compatibility", "HTTP request: %s/api/HealthCheck" % self.service.url,
                                 "HTTP response:", '{"status": "Healthy"}', "HTTP request ok.", "No key found.",
                                 "Result: Internet:yes", "Result: HIDChangeNumber:0",
                                 "Result: FirmwareUpdateNumber:0"])


class ProxyRefusalTest(ToolTestCase):
    """A proxy that cannot or will not open the tunnel, and a service whose
    certificate is refused behind a working proxy."""

    def setUp(self):
        super().setUp()
        problem = service_configuration_problem()
        if problem:
            self.skipTest(problem)
        self.home.set_test_mode()
        self.proxy = ConnectProxy(self.home.root / "proxy").start()
        self.addCleanup(self.proxy.stop)

    def own_lines(self, run):
        """The run's lines without the trace and the proxy line, with
        libcurl's result code left open."""
        lines = without_trace(self.assertFrame(run, ["--checkHIDCompatibility"]))
        return [re.sub(r"^CURL error: \d+$", "CURL error: <code>", line) for line in lines
                if not line.startswith("HTTP proxy: ")]

    def test_refusing_proxy_reads_like_an_unreachable_service(self):
        # No service runs: the service is unreachable.
        unreachable = self.home.run("--checkHIDCompatibility")
        self.assertEqual((unreachable.code, unreachable.stdout), (0, CHECK_NO_INTERNET))
        self.assertEqual(exchanges(unreachable.lines)[0].verdict, "CURL error: 7")
        expected = self.own_lines(unreachable)

        cases = [
            # (proxy control, proxy URL, libcurl's code, tunnels recorded)
            ({"refuse": 403}, None, "56", [SERVICE]),
            ({"drop": True}, None, "56", [SERVICE]),
            ({}, "http://127.0.0.1:%d" % closed_port(), "7", []),
        ]
        for control, proxy_url, code, tunnels in cases:
            with self.subTest(control=control, proxy=proxy_url):
                self.proxy.set_control(**control)
                self.proxy.clear_records()
                proxy_url = proxy_url or self.proxy.url
                run = self.home.run("--checkHIDCompatibility", env={"https_proxy": proxy_url})
                self.assertEqual((run.code, run.stdout), (0, CHECK_NO_INTERNET))
                found = exchanges(run.lines)
                self.assertEqual(found[0].proxy_line, "HTTP proxy: %s from https_proxy" % proxy_url)
                self.assertEqual(found[0].verdict, "CURL error: " + code)
                self.assertEqual(self.own_lines(run), expected)
                self.assertEqual(self.proxy.targets(), tunnels)

    def test_refused_certificates_hold_through_the_proxy(self):
        for certificate in ("untrusted", "otherhost"):
            with self.subTest(certificate=certificate):
                self.proxy.clear_records()
                # The service before may have left the port in TIME_WAIT (60 s).
                service = ActivityService(self.home.root / certificate, cert_dir=BUILD_DIR / "activity-certs",
                                          certificate=certificate).start(timeout=150)
                try:
                    run = self.home.run("--checkHIDCompatibility", env={"https_proxy": self.proxy.url})
                    self.assertEqual(run.stdout, CHECK_NO_INTERNET)
                    found = exchanges(run.lines)
                    self.assertEqual(found[0].proxy_line, "HTTP proxy: %s from https_proxy" % self.proxy.url)
                    self.assertIn(found[0].verdict, ("CURL error: 60", "CURL error: 51"))
                    self.assertEqual(self.proxy.targets(), [SERVICE])
                    self.assertEqual(service.records(), [])
                finally:
                    service.stop()


# ---------------------------------------------------------------------------
# Windows: the registry values that Wine's WinHTTP reads.

CONNECTIONS = r"Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
USER_KEY = "HKCU\\" + CONNECTIONS
MACHINE_KEY = "HKLM\\" + CONNECTIONS


def counted(text):
    data = text.encode("ascii")
    return struct.pack("<I", len(data)) + data


def user_settings(proxy="", bypass="", script=""):
    """DefaultConnectionSettings: version 0x46, a counter, the flags (1 direct,
    2 proxy, 4 configuration script; 8, automatic detection, stays off),
    then the proxy, bypass and script strings, each after its length."""
    flags = 1 | (2 if proxy else 0) | (4 if script else 0)
    return struct.pack("<III", 0x46, 1, flags) + counted(proxy) + counted(bypass) + counted(script) + bytes(32)


def machine_settings(proxy, bypass=""):
    """WinHttpSettings: 0x18, 0, the flags (3: direct and proxy), then the
    proxy and bypass strings, each after its length."""
    return struct.pack("<III", 0x18, 0, 3) + counted(proxy) + counted(bypass)


class WineRegistry:
    """Binary values written with Wine's reg.exe into the tests' prefix, and
    put back as they were by restore()."""

    def __init__(self):
        self.saved = {}

    def reg(self, *arguments, check=True):
        return subprocess.run(["wine", "reg", *arguments], env={**os.environ,
                                                                 "WINEPREFIX": str(WINE_PREFIX),
                                                                 "WINEDEBUG": "-all"},
                              stdin=subprocess.DEVNULL, capture_output=True, check=check, timeout=120)

    def read(self, key, name):
        query = self.reg("query", key, "/v", name, check=False)
        if query.returncode != 0:
            return None
        for line in query.stdout.decode("utf-8", "replace").splitlines():
            parts = line.split()
            if len(parts) >= 2 and parts[0] == name and parts[1] == "REG_BINARY":
                return bytes.fromhex("".join(parts[2:]))
        return None

    def set(self, key, name, data):
        if (key, name) not in self.saved:
            self.saved[(key, name)] = self.read(key, name)
        self.reg("add", key, "/v", name, "/t", "REG_BINARY", "/d", data.hex(), "/f")

    def delete(self, key, name):
        if (key, name) not in self.saved:
            self.saved[(key, name)] = self.read(key, name)
        self.reg("delete", key, "/v", name, "/f", check=False)

    def restore(self):
        for (key, name), data in self.saved.items():
            if data is None:
                self.reg("delete", key, "/v", name, "/f", check=False)
            else:
                self.reg("add", key, "/v", name, "/t", "REG_BINARY", "/d", data.hex(), "/f")
        self.saved.clear()


@unittest.skipUnless(WINE, "Windows build only (STICKWELL_WINE=1)")
class WindowsProxySettingsTest(ProxyTestCase):
    """The current user's settings first (fixed proxy, per-scheme entries,
    bypass list, configuration script), then the machine-wide WinHTTP
    setting; a proxy variable wins over both."""

    def setUp(self):
        super().setUp()
        self.registry = WineRegistry()
        self.addCleanup(self.registry.restore)
        self.registry.delete(USER_KEY, "DefaultConnectionSettings")
        self.registry.delete(MACHINE_KEY, "WinHttpSettings")

    def user(self, **settings):
        self.registry.set(USER_KEY, "DefaultConnectionSettings", user_settings(**settings))

    def test_user_settings(self):
        address = self.proxy.address
        cases = [
            # (proxy, bypass list, through the proxy, the log's "not for")
            (address, "", True, None),
            ("http=127.0.0.1:1;https=%s;ftp=127.0.0.1:1" % address, "", True, None),
            ("http://" + address, "*.example;10.*", True, None),
            (address, "<local>", False, "localhost"),
            (address, "*.example;local*", False, "localhost"),
            (address, "*:%d" % DEFAULT_PORT, False, "localhost"),
        ]
        for proxy, bypass, through, not_for in cases:
            with self.subTest(proxy=proxy, bypass=bypass):
                self.proxy.clear_records()
                self.service.clear_records()
                self.user(proxy=proxy, bypass=bypass)
                run = self.check()
                self.assertEqual(run.stdout, CHECK_NONE)
                if through:
                    self.assertThroughProxy(run, "the user's settings")
                else:
                    self.assertDirect(run, "HTTP proxy: %s from the user's settings, not for: %s"
                                      % (self.proxy.url, not_for))

    def test_change_reports_through_the_user_settings(self):
        self.user(proxy=self.proxy.address)
        self.home.write_state(TWO_STICKS)
        run = self.home.run("--changeHIDCompatibility")
        self.assertEqual((run.code, run.stdout), (0, "Success\n"), (run.stderr, run.lines))
        self.assertThroughProxy(run, "the user's settings", count=2)
        self.assertEqual([r["path"] for r in self.service.records()], ["/api/report"] * 2)

    def test_variable_wins_over_the_registry(self):
        self.user(proxy="127.0.0.1:%d" % closed_port())
        self.registry.set(MACHINE_KEY, "WinHttpSettings", machine_settings("127.0.0.1:%d" % closed_port()))
        run = self.check({"https_proxy": self.proxy.url})
        self.assertEqual(run.stdout, CHECK_NONE)
        self.assertThroughProxy(run, "https_proxy")

    def test_machine_wide_setting_when_the_user_has_none(self):
        for user in (None, user_settings()):
            with self.subTest(user=user):
                self.proxy.clear_records()
                if user is None:
                    self.registry.delete(USER_KEY, "DefaultConnectionSettings")
                else:
                    self.registry.set(USER_KEY, "DefaultConnectionSettings", user)
                self.registry.set(MACHINE_KEY, "WinHttpSettings", machine_settings(self.proxy.address))
                run = self.check()
                self.assertEqual(run.stdout, CHECK_NONE)
                self.assertThroughProxy(run, "the WinHTTP settings")
        # The user's own proxy comes first.
        self.proxy.clear_records()
        self.registry.set(MACHINE_KEY, "WinHttpSettings", machine_settings("127.0.0.1:%d" % closed_port()))
        self.user(proxy=self.proxy.address)
        self.assertThroughProxy(self.check(), "the user's settings")
        # The machine's bypass list holds as well.
        self.proxy.clear_records()
        self.service.clear_records()
        self.registry.delete(USER_KEY, "DefaultConnectionSettings")
        self.registry.set(MACHINE_KEY, "WinHttpSettings", machine_settings(self.proxy.address, "<local>"))
        self.assertDirect(self.check(), "HTTP proxy: %s from the WinHTTP settings, not for: localhost"
                          % self.proxy.url)

    def test_unparsable_proxy_is_reported_and_the_request_goes_direct(self):
        cases = [(proxy, proxy) for proxy in ("127.0.0.1:notaport", "https=", "ftp://127.0.0.1:21")]
        # The settings have no room for credentials; one written there
        # anyway is refused, and its password stays out of the report.
        cases.append(("user:s3cret-pw@127.0.0.1:3128", "user:***@127.0.0.1:3128"))
        for proxy, shown in cases:
            with self.subTest(proxy=proxy):
                self.proxy.clear_records()
                self.service.clear_records()
                self.user(proxy=proxy)
                run = self.check()
                self.assertEqual(run.stdout, CHECK_NONE)
                self.assertDirect(run)
                at = next(i for i, line in enumerate(run.lines) if line.startswith("ERROR: "))
                self.assertRegex(run.lines[at], error_line("!ParseProxyEntry (entry, &proxy)",
                                                           "StickwellTool::GetProxyForSetting",
                                                           "Sources/Activity/ProxySettings.cpp"))
                self.assertEqual(run.lines[at + 1], '\tProxy "%s" from the user\'s settings' % shown)
                self.assertNotIn("s3cret-pw", run.log_bytes.decode("utf-8") + run.stdout + run.stderr)
                self.assertEqual(run.lines[at - 1], "HTTP request: %s/api/HealthCheck" % self.service.url)
                self.assertTrue(run.lines[at + 2].startswith(TRACE_PREFIXES), run.lines[at + 2])

    def test_refusing_proxy_from_the_registry(self):
        self.proxy.set_control(refuse=403)
        self.user(proxy=self.proxy.address)
        run = self.check()
        self.assertEqual(run.stdout, CHECK_NO_INTERNET)
        found = exchanges(run.lines)
        self.assertEqual(found[0].proxy_line, "HTTP proxy: %s from the user's settings" % self.proxy.url)
        self.assertEqual(found[0].verdict, "CURL error: 56")
        self.assertEqual(self.proxy.targets(), [SERVICE])
        self.assertEqual(self.service.records(), [])

    def assertScriptAnswered(self, run):
        # The look-up has 5 s; it takes well under one. It once passed the
        # bound on every new Wine prefix: the script engine then set up a
        # single-threaded COM apartment, whose window started the session's
        # desktop program, which waited for COM's RPC service. A time-out is
        # a failure, never a skip.
        errors = [line for line in run.lines if line.startswith("ERROR: ")]
        self.assertEqual(errors, [], "\n".join(l for l in run.lines if not l.startswith(TRACE_PREFIXES)))

    def assertNoScriptPassword(self, run):
        self.assertNotIn("s3cret-pac", run.log_bytes.decode("utf-8") + run.stdout + run.stderr)
        self.assertNotIn(base64.b64encode(b"stick:s3cret-pac").decode(), run.log_bytes.decode("utf-8"))

    def test_configuration_script(self):
        # A script URL may name a user and a password: the log hides it.
        script_url = "http://stick:s3cret-pac@%s/proxy.pac" % self.proxy.address
        source = "the configuration script http://stick:***@%s/proxy.pac" % self.proxy.address
        # The script is asked about the service as a browser asks: here with
        # the port, which is not the scheme's own. Any other question gets a
        # proxy that is not there.
        self.proxy.set_control(pac='function FindProxyForURL(url, host) { '
                               'if (url == "https://localhost:%d/" && host == "localhost") return "PROXY %s"; '
                               'return "PROXY 127.0.0.1:%d"; }' % (DEFAULT_PORT, self.proxy.address, closed_port()))
        self.user(script=script_url)
        self.home.write_state(TWO_STICKS)
        run = self.home.run("--changeHIDCompatibility")
        self.assertEqual((run.code, run.stdout), (0, "Success\n"), (run.stderr, run.lines))
        self.assertScriptAnswered(run)
        self.assertThroughProxy(run, source, count=2)
        self.assertNoScriptPassword(run)
        # Asked once for the whole run.
        self.assertEqual(self.proxy.targets("GET"), ["/proxy.pac"])

        # A script that answers DIRECT: no proxy, nothing logged. The fixed
        # proxy beside it is for when the script cannot be asked; an answer
        # of DIRECT is an answer, and the proxy must see nothing.
        self.proxy.clear_records()
        self.service.clear_records()
        self.proxy.set_control(pac='function FindProxyForURL(url, host) { return "DIRECT"; }')
        self.user(proxy=self.proxy.address, script=script_url)
        run = self.check()
        self.assertScriptAnswered(run)
        self.assertDirect(run)
        self.assertEqual(self.proxy.targets("GET"), ["/proxy.pac"])

    def test_silent_script_server_costs_at_most_five_seconds(self):
        # Takes connections and never answers: WinHTTP would wait for it far
        # longer (Wine: 30 s to receive).
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        script_url = "http://stick:s3cret-pac@127.0.0.1:%d/proxy.pac" % silent.getsockname()[1]
        self.user(proxy=self.proxy.address, script=script_url)
        self.home.write_state(TWO_STICKS)
        started = time.monotonic()
        run = self.home.run("--changeHIDCompatibility")
        elapsed = time.monotonic() - started
        self.assertEqual((run.code, run.stdout), (0, "Success\n"), (run.stderr, run.lines))
        errors = [i for i, line in enumerate(run.lines) if line.startswith("ERROR: ")]
        self.assertEqual(len(errors), 1, run.lines)
        self.assertRegex(run.lines[errors[0]], error_line("waited != WAIT_OBJECT_0",
                                                          "StickwellTool::AskConfigurationScriptWithTimeout"))
        self.assertEqual(run.lines[errors[0] + 1],
                         "\tConfiguration script %s gave no answer within 5 seconds"
                         % script_url.replace("s3cret-pac", "***"))
        self.assertNoScriptPassword(run)
        self.assertThroughProxy(run, "the user's settings", count=2)
        self.assertGreaterEqual(elapsed, 5)
        self.assertLess(elapsed, 20)

    def test_unreachable_script_falls_back_to_the_fixed_proxy(self):
        port = closed_port()
        script_url = "http://stick:s3cret-pac@127.0.0.1:%d/proxy.pac" % port
        shown_url = "http://stick:***@127.0.0.1:%d/proxy.pac" % port
        # (the user's fixed proxy, the machine-wide WinHTTP proxy): the
        # machine's setting is for a user whose settings name neither a
        # script nor a proxy; a script that cannot be asked does not hand
        # the request over to it.
        for fixed, machine in ((self.proxy.address, None), ("", None), ("", self.proxy.address)):
            with self.subTest(fixed=fixed, machine=machine):
                self.proxy.clear_records()
                self.service.clear_records()
                self.user(proxy=fixed, script=script_url)
                if machine is None:
                    self.registry.delete(MACHINE_KEY, "WinHttpSettings")
                else:
                    self.registry.set(MACHINE_KEY, "WinHttpSettings", machine_settings(machine))
                self.home.write_state(TWO_STICKS)
                run = self.home.run("--changeHIDCompatibility")
                self.assertEqual((run.code, run.stdout), (0, "Success\n"), (run.stderr, run.lines))
                # Reported once, at the first request of the run.
                errors = [i for i, line in enumerate(run.lines) if line.startswith("ERROR: ")]
                self.assertEqual(len(errors), 1, run.lines)
                self.assertRegex(run.lines[errors[0]], error_line(
                    "!answer.answered", "StickwellTool::AskConfigurationScriptWithTimeout"))
                self.assertRegex(run.lines[errors[0] + 1], r"^\tConfiguration script %s, error \d+$"
                                 % re.escape(shown_url))
                self.assertNoScriptPassword(run)
                if fixed:
                    self.assertThroughProxy(run, "the user's settings", count=2)
                else:
                    self.assertTrue(all(e.proxy_line is None for e in exchanges(run.lines)))
                    self.assertEqual(self.proxy.targets(), [])


if __name__ == "__main__":
    unittest.main()
