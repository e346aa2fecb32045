"""What the local test servers (activity_service.py, connect_proxy.py) share:
the ready file that tells a starter the port, and serving until SIGTERM,
SIGINT or, when asked, the end of the process that started the server."""

import os
import signal
import threading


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
