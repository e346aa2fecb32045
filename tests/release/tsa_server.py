#!/usr/bin/env python3
"""A local RFC 3161 time-stamp server for the release check: every request
(an RFC 3161 TimeStampReq, as osslsigncode -ts sends it) is answered by
`openssl ts -reply` with a throw-away TSA certificate made by make_tsa().

  tsa_server.py make-tsa DIR             a CA and a TSA certificate in DIR
  tsa_server.py serve DIR PORT_FILE [--garbage]

serve listens on a free port of 127.0.0.1, writes it to PORT_FILE when it
is ready, and answers until it is ended. With --garbage it answers every
request with bytes that are no time-stamp reply (a broken or wrong server)."""

import http.server
import subprocess
import sys
import tempfile
from pathlib import Path

CONFIG = """\
[ tsa ]
default_tsa = stickwell_tsa
[ stickwell_tsa ]
serial = {dir}/serial
crypto_device = builtin
signer_cert = {dir}/tsa.pem
certs = {dir}/tsa-ca.pem
signer_key = {dir}/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def openssl(*arguments, cwd):
    subprocess.run(["openssl", *arguments], cwd=cwd, check=True, capture_output=True)


def make_tsa(folder):
    """A throw-away CA (tsa-ca.pem) and a TSA certificate it signed whose
    only use is time stamping (critical extended key usage, as RFC 3161
    requires of a TSA's certificate)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "tsa-ca.key", "-out", "tsa-ca.pem",
            "-days", "2", "-subj", "/CN=Stickwell throw-away time-stamp CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=folder)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "tsa.key", "-out", "tsa.csr",
            "-subj", "/CN=Stickwell throw-away time-stamp authority", cwd=folder)
    (folder / "tsa.ext").write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                    "extendedKeyUsage=critical,timeStamping\n")
    openssl("x509", "-req", "-in", "tsa.csr", "-CA", "tsa-ca.pem", "-CAkey", "tsa-ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "tsa.ext", "-out", "tsa.pem", cwd=folder)
    (folder / "serial").write_text("01\n")
    (folder / "tsa.cnf").write_text(CONFIG.format(dir=folder.resolve()))


class Handler(http.server.BaseHTTPRequestHandler):
    folder = Path()
    garbage = False

    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.garbage:
            body = b"<html>no time stamps here</html>\n"
        else:
            with tempfile.TemporaryDirectory() as work:
                request, reply = Path(work) / "request.tsq", Path(work) / "reply.tsr"
                request.write_bytes(query)
                result = subprocess.run(["openssl", "ts", "-reply", "-config", str(self.folder / "tsa.cnf"),
                                         "-queryfile", str(request), "-out", str(reply)], capture_output=True)
                if result.returncode != 0 or not reply.is_file():
                    self.send_error(400, "openssl ts -reply failed: %s" % result.stderr.decode(errors="replace"))
                    return
                body = reply.read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *arguments):
        sys.stderr.write("tsa_server: %s\n" % (format % arguments))


def serve(folder, port_file, garbage):
    Handler.folder = Path(folder).resolve()
    Handler.garbage = garbage
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    ready = Path(port_file)
    ready.with_suffix(".tmp").write_text("%d\n" % server.server_address[1])
    ready.with_suffix(".tmp").replace(ready)
    server.serve_forever()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "make-tsa":
        make_tsa(sys.argv[2])
    elif len(sys.argv) in (4, 5) and sys.argv[1] == "serve" and sys.argv[4:] in ([], ["--garbage"]):
        serve(sys.argv[2], sys.argv[3], sys.argv[4:] == ["--garbage"])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
