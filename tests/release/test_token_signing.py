"""Packages signed with a key that never leaves its token, as
scripts/check-release made them: a SoftHSM token of its own in WORK/token
(key pair generated on it, certificate from the throw-away CA), scripts/package
signing through PKCS#11 with every osslsigncode it started noted by a
stand-in in WORK/recorder/calls (its command line, environment and parent's
command line as /proc showed them).

  token-signed            the PIN from STICKWELL_SIGN_PASSWORD; a time-stamp
                          server that stamps another document, then a good one
  token-other-document    only the server that stamps another document
  token-wrong-pin         a wrong PIN in STICKWELL_SIGN_PASSWORD_FILE
  token-wrong-key         a key URI with an id that is not on the token
  token-wrong-module      a file that is no library as the PKCS#11 module"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

WORK = Path(os.environ.get("STICKWELL_RELEASE_CHECK_DIR", ""))
PIN = os.environ.get("STICKWELL_RELEASE_TOKEN_PIN", "")
TOKEN = WORK / "token"
TIME_STAMP_VERIFIED = "Timestamp Server Signature verification: ok"
PEM_PRIVATE_KEY = re.compile(rb"-----BEGIN ([A-Z ]*)PRIVATE KEY-----.*?-----END \1PRIVATE KEY-----", re.S)


def one(folder, pattern):
    found = sorted(Path(folder).glob(pattern))
    if len(found) != 1:
        raise AssertionError("expected one %s in %s, found %s" % (pattern, folder, [p.name for p in found]))
    return found[0]


def pkcs11_tool(*arguments):
    """pkcs11-tool on the check's token, logged in with its PIN (given
    through the environment)."""
    module = subprocess.run(["dpkg", "-L", "libsofthsm2"], capture_output=True, text=True, check=True).stdout
    module = next(line for line in module.splitlines() if line.endswith("/libsofthsm2.so"))
    env = dict(os.environ, SOFTHSM2_CONF=str(TOKEN / "softhsm2.conf"), STICKWELL_TOKEN_PIN=PIN)
    return subprocess.run(["pkcs11-tool", "--module", module, "--token-label", "Stickwell release check", "--login",
                           "--pin", "env:STICKWELL_TOKEN_PIN", *arguments], env=env, capture_output=True, text=True)


def run_files():
    """Every file the check and its package runs left, but the token's own
    store (which keeps the key, encrypted, as a token does)."""
    store = TOKEN / "store"
    for path in sorted(WORK.rglob("*")):
        if path.is_file() and not path.is_symlink() and store not in path.parents:
            yield path


@unittest.skipUnless(WORK.is_dir() and PIN, "run by scripts/check-release")
class TokenSigningTest(unittest.TestCase):

    def test_signatures_verify_against_the_signing_ca(self):
        packages = WORK / "token-signed"
        msi = one(packages, "*.msi")
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run(["msiextract", "-C", folder, str(msi)], check=True, capture_output=True)
            inner = one(Path(folder) / "KESTRAVOND" / "KVStickwell", "KVStickwellTool.exe")
            self.assertEqual(inner.read_bytes(), one(packages, "*.exe").read_bytes())
            for path in (one(packages, "*.exe"), msi, inner):
                with self.subTest(file=path.name):
                    result = subprocess.run(["osslsigncode", "verify", "-CAfile", str(WORK / "keys" / "ca.pem"),
                                             "-TSA-CAfile", str(WORK / "tsa" / "tsa-ca.pem"), "-in", str(path)],
                                            capture_output=True, text=True)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertIn("Subject: /CN=Stickwell throw-away token signer", result.stdout)
                    self.assertIn("Signature verification: ok", result.stdout)
                    self.assertIn(TIME_STAMP_VERIFIED, result.stdout)

    def test_the_key_was_made_on_the_token_and_cannot_leave_it(self):
        listing = pkcs11_tool("--list-objects", "--type", "privkey")
        self.assertEqual(listing.returncode, 0, listing.stdout + listing.stderr)
        keys = re.findall(r"^Private Key Object.*?(?=^\S|\Z)", listing.stdout, re.M | re.S)
        self.assertEqual(len(keys), 1, listing.stdout)
        # Made on the token (local), and the token hands out neither its value
        # (sensitive) nor a wrapped copy (not extractable), now or ever since.
        access = re.search(r"Access:\s*(.*)", keys[0]).group(1)
        for attribute in ("always sensitive", "never extractable", "local"):
            self.assertIn(attribute, access)

    def test_a_time_stamp_for_another_document_is_refused_and_the_next_server_asked(self):
        log = (WORK / "token-signed.log").read_text()
        urls = os.environ["STICKWELL_TSA_URLS"].split()
        good, other = urls[0], urls[3]
        for name in ("KVStickwellTool.exe", ".msi"):
            with self.subTest(file=name):
                self.assertRegex(log, r"time-stamp server %s failed for \S*%s: its time stamp does not verify"
                                 % (re.escape(other), re.escape(name)))
                self.assertRegex(log, r"package: \S*%s signed, time-stamped by %s" % (re.escape(name),
                                                                                      re.escape(good)))

    def test_failed_runs_say_why_and_leave_no_package(self):
        absent_key = "pkcs11:token=Stickwell%20release%20check;id=%02;type=private"
        cases = [("token-other-document", "no time-stamp server answered with a time stamp that verifies"),
                 ("token-wrong-pin", "the token refused the PIN"),
                 ("token-wrong-key", "no private key '%s' on the token" % absent_key),
                 ("token-wrong-module", "the PKCS#11 module '%s' could not be loaded" % (TOKEN / "softhsm2.conf"))]
        for name, message in cases:
            with self.subTest(run=name):
                self.assertIn(message, (WORK / (name + ".log")).read_text())
                out = WORK / name
                self.assertEqual(sorted(p.name for p in out.iterdir()) if out.exists() else [], [])

    def test_the_pin_is_on_no_command_line_and_in_no_environment(self):
        records = [path.read_text(errors="replace") for path in sorted((WORK / "recorder" / "calls").iterdir())]
        signing = [record for record in records if "\n-pkcs11module\n" in record]
        # The key's check, the program and the MSI of the signed run, and the
        # runs that failed at the check.
        self.assertGreaterEqual(len(signing), 6, "\n".join(records))
        for record in signing:
            self.assertRegex(record, r"\n-readpass\n(/dev/stdin|%s)\n" % re.escape(str(TOKEN / "wrong-pin")))
        for record in records:
            self.assertNotIn(PIN, record)
            self.assertNotIn("STICKWELL_SIGN_PASSWORD=", record)

    def test_no_file_of_the_run_holds_the_pin_or_the_private_key(self):
        token_key = (TOKEN / "signer-public.pem").read_text()
        pin = PIN.encode()
        for path in run_files():
            data = path.read_bytes()
            with self.subTest(file=str(path.relative_to(WORK))):
                self.assertFalse(pin in data, "the PIN is in it")
                for block in PEM_PRIVATE_KEY.finditer(data):
                    # A key under a password (the check's own provenance key)
                    # is no copy of the token's, which never leaves the token.
                    if block.group(1) == b"ENCRYPTED ":
                        continue
                    public = subprocess.run(["openssl", "pkey", "-pubout"], input=block.group(0),
                                            capture_output=True, check=True).stdout.decode()
                    self.assertNotEqual(public, token_key)

    def test_the_token_signed_msi_installs_under_wine(self):
        prefix = WORK / "wine-prefix"
        env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all")
        # Run last to first: the prefix's server is ended before the prefix goes.
        self.addCleanup(shutil.rmtree, prefix, ignore_errors=True)
        self.addCleanup(subprocess.run, ["wineserver", "-k"], env=env, capture_output=True)
        packages = WORK / "token-signed"
        msi = "Z:" + str(one(packages, "*.msi")).replace("/", "\\")

        def msiexec(*arguments):
            # Output into a file: a Wine service that msiexec starts would
            # hold a pipe open long after msiexec has ended.
            with tempfile.TemporaryFile() as output:
                code = subprocess.run(["wine", "msiexec", *arguments, msi, "/qn"], env=env,
                                      stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                      timeout=600).returncode
                output.seek(0)
                return code, output.read().decode(errors="replace")

        installed = prefix / "drive_c" / "Program Files" / "KESTRAVOND" / "KVStickwell"
        code, output = msiexec("/i")
        self.assertEqual(code, 0, output)
        self.assertEqual((installed / "KVStickwellTool.exe").read_bytes(), one(packages, "*.exe").read_bytes())
        code, output = msiexec("/x")
        self.assertEqual(code, 0, output)
        self.assertFalse(installed.exists())


if __name__ == "__main__":
    unittest.main()
