#!/usr/bin/env python3
"""Local HTTP proxy for tests: opens CONNECT tunnels, records each one, and
refuses or drops a tunnel when a control file says so. Any other method gets
405. Can also serve one proxy configuration script (PAC) over plain HTTP.
See simulator/README.md, section "Connect proxy".
"""

import argparse
import errno
import select
import socket
import sys

from serving import QuietHandler, RecordingServer, read_control, serve_until_stopped

EXIT_ADDRESS_IN_USE = 3
RELAY_IDLE_SECONDS = 60.0


class ProxyServer(RecordingServer):
    def __init__(self, address, record_path, control_path):
        super().__init__(address, ProxyHandler, record_path, control_path)


class ProxyHandler(QuietHandler):
    """Control file settings: refuse (a status code to answer instead of
    opening the tunnel, such as 403), drop (close the connection without an
    answer), pac (the text served for GET /proxy.pac)."""

    server_version = "StickwellConnectProxy/1.0"
    verbose_variable = "CONNECT_PROXY_VERBOSE"

    def do_CONNECT(self):
        control = read_control(self.server.control_path, "connect_proxy")
        # Recorded before anything else, so a client that got its answer
        # (or lost its connection) finds the record there.
        entry = {"method": "CONNECT", "target": self.path, "outcome": "tunnel",
                 "authorization": self.headers.get("Proxy-Authorization")}
        if control.get("drop"):
            entry["outcome"] = "dropped"
        elif isinstance(control.get("refuse"), int):
            entry["outcome"] = "refused"
        self.server.record(entry)
        if entry["outcome"] == "dropped":
            self.close_connection = True
            self.connection.close()
            return
        if entry["outcome"] == "refused":
            self.send_error_answer(control["refuse"])
            return
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except (OSError, ValueError):
            self.send_error_answer(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        self.relay(upstream)

    def relay(self, upstream):
        client = self.connection
        sockets = [client, upstream]
        try:
            while True:
                readable, _, failed = select.select(sockets, [], sockets, RELAY_IDLE_SECONDS)
                if failed or not readable:
                    return
                for source in readable:
                    data = source.recv(65536)
                    if not data:
                        return
                    (upstream if source is client else client).sendall(data)
        except OSError:
            return
        finally:
            upstream.close()

    def do_GET(self):
        control = read_control(self.server.control_path, "connect_proxy")
        if self.path == "/proxy.pac" and isinstance(control.get("pac"), str):
            self.server.record({"method": "GET", "target": self.path, "outcome": "script"})
            data = control["pac"].encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
            return
        self.server.record({"method": "GET", "target": self.path, "outcome": "refused"})
        self.send_error_answer(405)

    def do_POST(self):
        self.server.record({"method": "POST", "target": self.path, "outcome": "refused"})
        self.send_error_answer(405)

    def send_error_answer(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local CONNECT proxy for tests.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--record", help="JSON-lines file, one record per tunnel or request")
    parser.add_argument("--control", help="JSON control file, read at every request")
    parser.add_argument("--ready-file", help="written with the port once listening")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="end when the process that started the proxy is gone")
    args = parser.parse_args(argv)

    try:
        server = ProxyServer((args.host, args.port), args.record, args.control)
    except OSError as error:
        print(f"connect_proxy: cannot listen on {args.host}:{args.port}: {error}", file=sys.stderr, flush=True)
        return EXIT_ADDRESS_IN_USE if error.errno == errno.EADDRINUSE else 1

    return serve_until_stopped(server, "connect_proxy", "http", args.host, args.ready_file, args.exit_with_parent)


if __name__ == "__main__":
    sys.exit(main())
