"""What the local test servers (activity_service.py, connect_proxy.py) share:
the control file read at every request, one JSON record per request, quiet
handlers, the ready file that tells a starter the port, and serving until
SIGTERM, SIGINT or, when asked, the end of the process that started the
server or of its starter's lease connection."""

import json
import os
import signal
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def read_control(path, name):
    """The control file as a dict; missing or unreadable means defaults."""
    if not path:
        return {}
    try:
        with open(path, encoding="utf-8") as stream:
            control = json.load(stream)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as error:
        print(f"{name}: control file ignored: {error}", file=sys.stderr, flush=True)
        return {}
    return control if isinstance(control, dict) else {}


class RecordingServer(ThreadingHTTPServer):
    """A threaded server that appends one JSON line per request to
    record_path, flushed to disk before the request is answered."""

    daemon_threads = True
    # A port left in TIME_WAIT by an earlier run is taken at once; one that
    # another server still listens on is refused all the same (no SO_REUSEPORT).
    allow_reuse_address = True

    def __init__(self, address, handler, record_path, control_path):
        self.record_path = record_path
        self.control_path = control_path
        self.record_lock = threading.Lock()
        super().__init__(address, handler)

    def handle_error(self, request, client_address):
        # Clients that hang up early are part of the tests; stay quiet.
        pass

    def record(self, entry):
        if not self.record_path:
            return
        line = json.dumps(entry, ensure_ascii=True) + "\n"
        with self.record_lock:
            with open(self.record_path, "a", encoding="utf-8") as stream:
                stream.write(line)
                stream.flush()
                os.fsync(stream.fileno())


class QuietHandler(BaseHTTPRequestHandler):
    """HTTP/1.1, its own server name, and no request log unless the
    variable named verbose_variable is set."""

    protocol_version = "HTTP/1.1"
    verbose_variable = ""

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        if self.verbose_variable and os.environ.get(self.verbose_variable):
            super().log_message(format, *args)


def write_ready_file(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as stream:
        stream.write(f"{port}\n")
    os.replace(temporary, path)


# How long a lease waits for its starter's connection.
LEASE_CONNECT_SECONDS = 60


def hold_lease(lease_file, stop):
    """Listens on a free loopback port, written to lease_file, for one
    connection, and sets stop when that connection closes or when none came
    within LEASE_CONNECT_SECONDS. A starter that can neither wait for nor
    signal the server (a Windows program under Wine that started it on the
    Linux side) holds it by that connection: closing it stops the server, and
    so does the starter's end, however it ends."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(LEASE_CONNECT_SECONDS)
    write_ready_file(lease_file, listener.getsockname()[1])

    def watch():
        try:
            connection, _ = listener.accept()
        except OSError:
            stop.set()
            return
        finally:
            listener.close()
        with connection:
            connection.settimeout(None)
            try:
                while connection.recv(256):
                    pass
            except OSError:
                pass
        stop.set()

    threading.Thread(target=watch, daemon=True).start()


def serve_until_stopped(server, name, scheme, host, ready_file=None, exit_with_parent=False, lease_file=None):
    """Serves on a thread of its own until stopped; returns 0."""
    parent = os.getppid()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda signum, frame: stop.set())
    signal.signal(signal.SIGINT, lambda signum, frame: stop.set())
    if lease_file:
        hold_lease(lease_file, stop)

    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    port = server.server_address[1]
    if ready_file:
        write_ready_file(ready_file, port)
    print(f"{name}: listening on {scheme}://{host}:{port}", flush=True)

    while not stop.wait(0.2):
        # A test that crashed cannot stop its server; without this the server
        # would hold its port until someone kills it.
        if exit_with_parent and os.getppid() != parent:
            break
    server.shutdown()
    server.server_close()
    for written in (ready_file, lease_file):
        if written:
            try:
                os.remove(written)
            except OSError:
                pass
    return 0
