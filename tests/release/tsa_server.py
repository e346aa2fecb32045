#!/usr/bin/env python3
"""A local RFC 3161 time-stamp server for the release check: every request
(an RFC 3161 TimeStampReq, as osslsigncode -ts sends it) is answered by
`openssl ts -reply` with a throw-away TSA certificate made by make_tsa().

  tsa_server.py make-tsa DIR             a CA and a TSA certificate in DIR
  tsa_server.py serve DIR PORT_FILE [--garbage | --other-document]

serve listens on a free port of 127.0.0.1, writes it to PORT_FILE when it
is ready, and answers until it is ended. With --garbage it answers every
request with bytes that are no time-stamp reply (a broken or wrong server).
With --other-document it answers with a genuine token of its authority, well
formed and validly signed, but for the digest of another document: the reply
of a faulty or malicious server that only a check of the token against the
signature it was asked for finds."""

import hashlib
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


def der_item(data, at):
    """Where the DER item at `at` has its contents: (start, end)."""
    length, start = data[at + 1], at + 2
    if length & 0x80:
        count = length & 0x7F
        length, start = int.from_bytes(data[start:start + count], "big"), start + count
    return start, start + length


def another_documents_request(query):
    """The request with the digest it asks to be stamped replaced by the
    digest of another document (same algorithm, told by its length); nonce
    and everything else as asked. TimeStampReq: SEQUENCE { version INTEGER,
    messageImprint SEQUENCE { hashAlgorithm SEQUENCE, hashedMessage OCTET
    STRING }, ... }."""
    request_start, _ = der_item(query, 0)
    _, version_end = der_item(query, request_start)
    imprint_start, _ = der_item(query, version_end)
    _, algorithm_end = der_item(query, imprint_start)
    digest_start, digest_end = der_item(query, algorithm_end)
    algorithm = {20: "sha1", 32: "sha256", 48: "sha384", 64: "sha512"}[digest_end - digest_start]
    other = hashlib.new(algorithm, b"another document").digest()
    return query[:digest_start] + other + query[digest_end:]


class Handler(http.server.BaseHTTPRequestHandler):
    folder = Path()
    mode = ""

    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.mode == "--garbage":
            body = b"<html>no time stamps here</html>\n"
        else:
            with tempfile.TemporaryDirectory() as work:
                request, reply = Path(work) / "request.tsq", Path(work) / "reply.tsr"
                if self.mode == "--other-document":
                    query = another_documents_request(query)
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


def serve(folder, port_file, mode):
    Handler.folder = Path(folder).resolve()
    Handler.mode = mode
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    ready = Path(port_file)
    ready.with_suffix(".tmp").write_text("%d\n" % server.server_address[1])
    ready.with_suffix(".tmp").replace(ready)
    server.serve_forever()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "make-tsa":
        make_tsa(sys.argv[2])
    elif len(sys.argv) in (4, 5) and sys.argv[1] == "serve" and sys.argv[4:] in ([], ["--garbage"],
                                                                                 ["--other-document"]):
        serve(sys.argv[2], sys.argv[3], "".join(sys.argv[4:]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
