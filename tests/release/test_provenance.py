"""The provenance of the packages, as a customer's security team checks it:
the test build of scripts/check-release (WORK/first/packages) wrote a signed
in-toto link with a throw-away builder key (WORK/provenance-keys/builder.pem,
encrypted, its password in builder-password); every in-toto-record that
scripts/package started was noted by a stand-in in
WORK/provenance-recorder/calls (its command line and environment as /proc
showed them). A layout signed by a throw-away owner key names the builder.

scripts/verify-release must pass for the packages as they were made, and fail
for a package changed by one byte, a link signed with a key the layout does
not name, and a curl source archive that differs from the one recorded.
STICKWELL_CURL_SOURCE is the curl source archive the build used (from the
curl cache), so that the check needs no network."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
WORK = Path(os.environ.get("STICKWELL_RELEASE_CHECK_DIR", ""))
KEYS = WORK / "provenance-keys"
PACKAGES = WORK / "first" / "packages"
CURL_SOURCE = Path(os.environ.get("STICKWELL_CURL_SOURCE", ""))
VERIFIED = re.compile(r"^verify-release: \d+ packages of commit [0-9a-f]{12} verified", re.M)


def run(*command, env=None):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True, env=env)


def flip_byte(path, at=None):
    data = bytearray(path.read_bytes())
    data[len(data) // 2 if at is None else at] ^= 0x01
    path.write_bytes(bytes(data))


class ProvenanceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temporary = tempfile.TemporaryDirectory()
        cls.tmp = Path(cls.temporary.name)
        cls.layout = cls.tmp / "release.layout"
        made = run(SOURCE_DIR / "scripts" / "release-layout", "--owner-key", KEYS / "owner.pem",
                   "--builder-key", KEYS / "builder.pub", "--out", cls.layout)
        if made.returncode != 0:
            raise AssertionError("release-layout failed: " + made.stderr)
        links = sorted(PACKAGES.glob("build.*.link"))
        if len(links) != 1:
            raise AssertionError("expected one in-toto link among %s" % sorted(p.name for p in PACKAGES.iterdir()))
        cls.link = links[0]

    @classmethod
    def tearDownClass(cls):
        cls.temporary.cleanup()

    def verify(self, packages, curl_source=CURL_SOURCE, *more):
        return run(SOURCE_DIR / "scripts" / "verify-release", "--layout", self.layout, "--layout-key",
                   KEYS / "owner.pub", "--packages", packages, "--curl-source", curl_source, *more)

    def copy_packages(self, name):
        copy = self.tmp / name
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(PACKAGES, copy)
        return copy

    def test_link_names_the_commit_the_curl_source_the_toolchain_and_every_package(self):
        signed = json.loads(self.link.read_text())["signed"]
        materials = signed["materials"]
        commits = {path.split("/")[0][len("source-"):] for path in materials if path.startswith("source-")}
        self.assertEqual(1, len(commits), commits)
        commit = commits.pop()
        # A commit of this checkout, with every file of its tree and no other.
        tracked = run("git", "-C", SOURCE_DIR, "ls-tree", "-r", "--name-only", commit).stdout.split("\n")
        self.assertEqual({"source-%s/%s" % (commit, path) for path in tracked if path},
                         {path for path in materials if path.startswith("source-")})
        self.assertEqual(sorted("curl/" + path.name for path in CURL_SOURCE.iterdir()),
                         sorted(path for path in materials if path.startswith("curl/")))
        # The toolchain list beside the link is the one recorded, and names the compilers.
        toolchain = (PACKAGES / "toolchain.txt").read_text()
        self.assertEqual(run("sha256sum", PACKAGES / "toolchain.txt").stdout.split()[0],
                         materials["toolchain.txt"]["sha256"])
        for compiler in ("gcc-mingw-w64-x86-64-posix", "g++-mingw-w64-x86-64-posix", "cmake"):
            self.assertRegex(toolchain, r"(?m)^%s:\w+ \S+$" % re.escape(compiler))
        packages = sorted(p.name for p in PACKAGES.iterdir()
                          if not p.name.endswith(".link") and p.name != "toolchain.txt")
        self.assertEqual(["packages/" + name for name in packages], sorted(signed["products"]))
        for name in packages:
            digest = run("sha256sum", PACKAGES / name).stdout.split()[0]
            self.assertEqual(digest, signed["products"]["packages/" + name]["sha256"], name)

    def test_packages_as_made_verify(self):
        result = self.verify(PACKAGES)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        self.assertRegex(result.stdout, VERIFIED)

    def test_changed_package_foreign_link_or_other_curl_source_fail(self):
        # (what is changed, how, what the failure names)
        def change_deb():
            packages = self.copy_packages("changed-deb")
            flip_byte(next(packages.glob("*.deb")))
            return packages, CURL_SOURCE

        def change_msi():
            packages = self.copy_packages("changed-msi")
            flip_byte(next(packages.glob("*.msi")), at=-1)
            return packages, CURL_SOURCE

        def sign_with_other_key():
            # The link's statement unchanged, signed anew with a key the
            # layout does not name, under the name in-toto gives it
            # (build.<that key's id>.link) in place of the builder's.
            packages = self.copy_packages("other-key")
            link = packages / self.link.name
            resigned = run("/usr/bin/python3", "-c", "\n".join([
                "import os, sys",
                "from in_toto.models.metadata import Metablock",
                "from securesystemslib import interface",
                "block = Metablock.load(sys.argv[1])",
                "key = interface.import_rsa_privatekey_from_file(sys.argv[2])",
                "block.signatures = []",
                "block.sign(key)",
                "block.dump(os.path.join(os.path.dirname(sys.argv[1]), 'build.%s.link' % key['keyid'][:8]))",
                "os.remove(sys.argv[1])"]), link, KEYS / "other.pem")
            self.assertEqual(0, resigned.returncode, resigned.stderr)
            self.assertEqual(1, len(list(packages.glob("build.*.link"))))
            return packages, CURL_SOURCE

        def change_curl_source():
            curl = self.tmp / "other-curl"
            shutil.rmtree(curl, ignore_errors=True)
            shutil.copytree(CURL_SOURCE, curl)
            flip_byte(next(path for path in curl.glob("*.orig.tar.*") if path.suffix != ".asc"))
            return PACKAGES, curl

        cases = [("deb changed by one byte", change_deb, r"DISALLOW \*.*packages/[^']*\.deb"),
                 ("MSI changed in its last byte", change_msi, r"DISALLOW \*.*packages/[^']*\.msi"),
                 ("link signed with another key", sign_with_other_key,
                  r"LinkNotFoundError: Step 'build' requires '1' link metadata file\(s\), found '0'"),
                 ("other curl source archive", change_curl_source, r"DISALLOW \*.*curl/curl_[^']*\.orig\.tar")]
        for name, change, reason in cases:
            with self.subTest(name):
                packages, curl = change()
                result = self.verify(packages, curl)
                self.assertEqual(1, result.returncode, result.stdout + result.stderr)
                self.assertNotRegex(result.stdout, VERIFIED)
                self.assertRegex(result.stderr, reason)
                self.assertIn("do not verify", result.stderr)

    def test_provenance_key_and_password_stay_secret(self):
        password = (KEYS / "builder-password").read_text().strip()
        key_body = [line for line in (KEYS / "builder.pem").read_text().splitlines() if "-----" not in line]
        self.assertTrue(password and key_body)
        calls = sorted((WORK / "provenance-recorder" / "calls").iterdir())
        # in-toto-record start and stop, each with the encrypted key.
        self.assertEqual(2, len(calls), [c.name for c in calls])
        for call in calls:
            text = call.read_text()
            self.assertIn(str(KEYS / "builder.pem"), text)
            self.assertNotIn(password, text)
            # The password file's name may be there, never a password.
            self.assertNotRegex(text.split("== environment")[1], r"(?m)^STICKWELL_PROVENANCE_PASSWORD=")
            for line in key_body:
                self.assertNotIn(line, text)
        # No file the check's builds left holds the password or a line of the key.
        needles = [password.encode(), key_body[1].encode(), key_body[-2].encode()]
        for folder in [WORK / "first", WORK / "release", WORK / "reproducible", WORK / "tmp"]:
            for path in folder.rglob("*"):
                if path.is_file() and not path.is_symlink():
                    data = path.read_bytes()
                    for needle in needles:
                        self.assertNotIn(needle, data, path)


if __name__ == "__main__":
    unittest.main()
