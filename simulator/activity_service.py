#!/usr/bin/env python3
"""Local HTTPS stand-in of the activity web service, for tests and the demo.

Answers GET /api/HealthCheck and POST /api/report (any other path: 404),
records every request as one JSON line before answering, and answers as a
control file says. See simulator/README.md, section "Activity service".
"""

import argparse
import base64
import errno
import json
import socket
import ssl
import struct
import sys
import threading
import time

from serving import QuietHandler, RecordingServer, read_control, serve_until_stopped

KNOWN_PATHS = {
    ("GET", "/api/HealthCheck"): '{"status": "Healthy"}',
    ("POST", "/api/report"): '{"result": "recorded"}',
}
MAX_STALL_SECONDS = 60.0
MAX_BODY_BYTES = 16 * 1024 * 1024
EXIT_ADDRESS_IN_USE = 3


def control_for(control, path, index):
    """Top-level settings, overridden by the entry for this path in "paths",
    then by entry index (modulo its length) of that path's or the top level's
    "sequence": the settings of successive requests."""
    settings = {key: value for key, value in control.items() if key not in ("paths", "sequence")}
    sequence = control.get("sequence")
    per_path = control.get("paths")
    if isinstance(per_path, dict) and isinstance(per_path.get(path), dict):
        settings.update({key: value for key, value in per_path[path].items() if key != "sequence"})
        sequence = per_path[path].get("sequence", sequence)
    if isinstance(sequence, list) and sequence and isinstance(sequence[index % len(sequence)], dict):
        settings.update(sequence[index % len(sequence)])
    return settings


class ActivityServer(RecordingServer):
    def __init__(self, address, context, record_path, control_path):
        self.context = context
        # Requests counted per path since the control file last changed,
        # for its "sequence" settings.
        self.sequence_lock = threading.Lock()
        self.sequence_control = None
        self.sequence_counts = {}
        super().__init__(address, ActivityHandler, record_path, control_path)

    def next_index(self, control, path):
        with self.sequence_lock:
            if control != self.sequence_control:
                self.sequence_control = control
                self.sequence_counts = {}
            index = self.sequence_counts.get(path, 0)
            self.sequence_counts[path] = index + 1
            return index

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a client
        # that never finishes it cannot hold up the others.
        request.settimeout(30)
        try:
            tls_request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return  # a refused certificate or an aborted handshake: nothing to answer
        try:
            super().finish_request(tls_request, client_address)
        finally:
            try:
                tls_request.close()
            except OSError:
                pass


class ActivityHandler(QuietHandler):
    server_version = "StickwellActivityService/1.0"
    verbose_variable = "ACTIVITY_SERVICE_VERBOSE"

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def do_PUT(self):
        self.answer()

    def do_DELETE(self):
        self.answer()

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            count = int(length)
        except ValueError:
            return b""
        return self.rfile.read(max(0, min(count, MAX_BODY_BYTES)))

    def answer(self):
        body = self.read_body()
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "bodyHex": body.hex(),
        }
        if self.command == "POST":
            try:
                entry["json"] = json.loads(body.decode("utf-8"))
                entry["jsonValid"] = True
            except ValueError:
                entry["jsonValid"] = False
        # Written and flushed before the answer, so a client that has its
        # answer can rely on the record being there.
        self.server.record(entry)

        control = read_control(self.server.control_path, "activity_service")
        settings = control_for(control, self.path, self.server.next_index(control, self.path))
        stall = settings.get("stall", 0)
        if isinstance(stall, (int, float)) and stall > 0:
            time.sleep(min(float(stall), MAX_STALL_SECONDS))

        if settings.get("reset"):
            self.reset_connection()
            return

        default_body = KNOWN_PATHS.get((self.command, self.path))
        if default_body is None:
            self.send_body(404, '{"error": "not found"}', settings)
            return
        status = settings.get("status")
        if not isinstance(status, int):
            status = 302 if settings.get("redirect") else 200
        if settings.get("emptyBody"):
            text = ""
        elif "bodyBase64" in settings:
            text = base64.b64decode(settings["bodyBase64"])
        else:
            text = settings.get("body", default_body)
        self.send_body(status, text, settings)

    def send_body(self, status, text, settings):
        data = text if isinstance(text, bytes) else str(text).encode("utf-8")
        chunks = settings.get("chunks")
        self.send_response(status)
        if settings.get("redirect"):
            self.send_header("Location", str(settings["redirect"]))
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Connection", "close")
        self.close_connection = True
        if isinstance(chunks, list):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            for chunk in chunks:
                piece = str(chunk).encode("utf-8")
                if not piece:
                    continue
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
                # Separate writes a little apart reach the client as
                # separate reads, so each chunk is its own write callback.
                time.sleep(float(settings.get("chunkDelay", 0.2)))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        no_body = status < 200 or status in (204, 304)
        if not no_body:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if not no_body:
            self.wfile.write(data)
        self.wfile.flush()

    def reset_connection(self):
        # Close without an answer; linger 0 makes it a reset, not a clean end.
        self.close_connection = True
        try:
            raw = self.connection
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            raw.close()
        except OSError:
            pass


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local HTTPS activity service for tests and the demo.")
    parser.add_argument("--host", default="localhost")
    parser.add_argument("--port", type=int, default=48443, help="0 picks a free port")
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--record", help="JSON-lines file, one record per request")
    parser.add_argument("--control", help="JSON control file, read at every request")
    parser.add_argument("--ready-file", help="written with the port once listening")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="end when the process that started the service is gone")
    parser.add_argument("--lease-file", help="written with a loopback port, before the ready file; the service "
                                             "ends when its starter's connection to that port closes")
    args = parser.parse_args(argv)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    try:
        server = ActivityServer((args.host, args.port), context, args.record, args.control)
    except OSError as error:
        print(f"activity_service: cannot listen on {args.host}:{args.port}: {error}", file=sys.stderr, flush=True)
        return EXIT_ADDRESS_IN_USE if error.errno == errno.EADDRINUSE else 1

    return serve_until_stopped(server, "activity_service", "https", args.host, args.ready_file,
                               args.exit_with_parent, args.lease_file)


if __name__ == "__main__":
    sys.exit(main())
