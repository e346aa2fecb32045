"""What the local test servers (activity_service.py, connect_proxy.py) share:
the control file read at every request, one JSON record per request, quiet
handlers, the ready file that tells a starter the port, and serving until
SIGTERM, SIGINT or, when asked, the end of the process that started the
server."""

import json
import os
import signal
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


def serve_until_stopped(server, name, scheme, host, ready_file=None, exit_with_parent=False):
    """Serves on a thread of its own until stopped; returns 0."""
    parent = os.getppid()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda signum, frame: stop.set())
    signal.signal(signal.SIGINT, lambda signum, frame: stop.set())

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
    if ready_file:
        try:
            os.remove(ready_file)
        except OSError:
            pass
    return 0
