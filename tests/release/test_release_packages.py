"""What scripts/check-release's builds made, as a release manager and a
customer's security team would check it: the endpoints and time stamps of
programs from a reused build folder, the SBOMs (against the CycloneDX 1.6
schema and against what the build linked), the licence notices and where
they travel, the Debian package (lintian, copyright, changelog) and the
time-stamped signatures.

Run by scripts/check-release, which sets STICKWELL_RELEASE_CHECK_DIR to its
work folder:
  first/packages     test packages, built after a release build in the same folders
  first/build-*      those folders
  second/packages    the same test packages from new folders
  release            the release build (other endpoints, a day earlier), signed
                     without a time stamp
  timestamped        signed and time-stamped (a dead server first, then a good one)
  unstamped          a run whose time-stamp servers all failed
  keys, tsa          the throw-away signing and time-stamp CAs"""

import copy
import datetime
import gzip
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import unittest
import warnings
import zipfile
from email.utils import parsedate_to_datetime
from pathlib import Path

import jsonschema

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))
from pe_file import PEFile  # noqa: E402

WORK = Path(os.environ.get("STICKWELL_RELEASE_CHECK_DIR", ""))
EPOCH = int(os.environ.get("STICKWELL_RELEASE_EPOCH", "0"))
EARLIER_EPOCH = int(os.environ.get("STICKWELL_RELEASE_EARLIER_EPOCH", "0"))

PLACEHOLDERS = ("https://activity.kestravond.example", "https://activity-test.kestravond.example")
RELEASE_ENDPOINTS = ("https://activity.release-check.invalid", "https://activity-test.release-check.invalid")
# Every component linked into the Windows program, as the notices and the SBOM name them.
WINDOWS_COMPONENTS = {"libcurl", "libgcc", "libstdc++", "mingw-w64-runtime", "winpthreads"}


def one(folder, pattern):
    found = sorted(Path(folder).glob(pattern))
    if len(found) != 1:
        raise AssertionError("expected one %s in %s, found %s" % (pattern, folder, [p.name for p in found]))
    return found[0]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def strings_in(data, texts):
    """Which of the texts the bytes hold, in any of the encodings of the
    programs' strings: wide strings are UTF-16 on Windows, UTF-32 on Linux."""
    return {text for text in texts
            if any(text.encode(encoding) in data for encoding in ("utf-8", "utf-16-le", "utf-32-le"))}


def deb_member(deb, name):
    tarball = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tarball)) as archive:
        return archive.extractfile("./" + name.lstrip("/")).read()


def schema_folder():
    cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "kvstickwelltool"
    folders = sorted(cache.glob("cyclonedx-library-*/package/res/schema"))
    if not folders:
        raise AssertionError("no CycloneDX schemas under %s: scripts/install-deps release fetches them" % cache)
    return folders[-1]


def cyclonedx_validator():
    """The CycloneDX 1.6 JSON schema, its references (SPDX licence ids,
    JSON signatures) resolved from the same local folder."""
    folder = schema_folder()
    store = {}
    for path in folder.glob("*.schema.json"):
        document = json.loads(path.read_text())
        store[document.get("$id", "")] = document
        store["http://cyclonedx.org/schema/" + path.name] = document
    schema = json.loads((folder / "bom-1.6.SNAPSHOT.schema.json").read_text())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        resolver = jsonschema.RefResolver.from_schema(schema, store=store)
        return jsonschema.Draft7Validator(schema, resolver=resolver, format_checker=jsonschema.FormatChecker())


def validation_errors(validator, document):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return ["%s: %s" % ("/".join(map(str, error.absolute_path)), error.message)
                for error in validator.iter_errors(document)]


class PlaceholderEndpointTest(unittest.TestCase):
    """scripts/package refuses the placeholder endpoints however the host is
    written. Each run also gives a relative --linux-ca-bundle, which is
    refused right after the endpoints: a run ends in seconds either way,
    and says which check stopped it."""

    def run_package(self, url):
        with tempfile.TemporaryDirectory() as folder:
            return subprocess.run([str(SOURCE_DIR / "scripts" / "package"), "--production-url", url, "--test-url",
                                   "https://activity-test.release-check.invalid", "--linux-ca-bundle", "relative",
                                   "--out", folder, "--build-dir", folder + "/build"],
                                  capture_output=True, text=True, timeout=60)

    def test_placeholders_are_refused_in_any_case_and_with_a_closing_dot(self):
        for url in ("https://activity.kestravond.example", "https://activity.kestravond.example.",
                    "https://ACTIVITY.KESTRAVOND.EXAMPLE", "https://Activity.Kestravond.Example.:8443/api",
                    "https://EXAMPLE."):
            with self.subTest(url=url):
                result = self.run_package(url)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("placeholder .example endpoints only with --test-packages", result.stderr)

    def test_other_hosts_pass_the_check(self):
        for url in ("https://activity.kestravond.example.com", "https://activity.example-corp.com.",
                    "https://EXAMPLE.ORG"):
            with self.subTest(url=url):
                result = self.run_package(url)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("--linux-ca-bundle: 'relative' is no absolute Linux path", result.stderr)


@unittest.skipUnless(WORK.is_dir() and EPOCH, "run by scripts/check-release")
class ReusedBuildFolderTest(unittest.TestCase):
    """A release build and then a test build into the same folders."""

    def test_each_program_holds_only_its_own_endpoints(self):
        cases = [("release", WORK / "release", RELEASE_ENDPOINTS),
                 ("test after release", WORK / "first" / "packages", PLACEHOLDERS)]
        for name, folder, expected in cases:
            programs = {"exe": one(folder, "*.exe").read_bytes(),
                        "deb": deb_member(one(folder, "*.deb"), "/usr/bin/KVStickwellTool")}
            for kind, data in programs.items():
                with self.subTest(build=name, program=kind):
                    self.assertEqual(strings_in(data, PLACEHOLDERS + RELEASE_ENDPOINTS), set(expected))

    def test_each_program_carries_its_own_release_time(self):
        cases = [("release", WORK / "release", EARLIER_EPOCH), ("test after release", WORK / "first" / "packages",
                                                                EPOCH)]
        for name, folder, expected in cases:
            with self.subTest(build=name):
                self.assertEqual(PEFile(one(folder, "*.exe").read_bytes()).time_stamp, expected)


@unittest.skipUnless(WORK.is_dir() and EPOCH, "run by scripts/check-release")
class SbomTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.validator = cyclonedx_validator()
        cls.packages = WORK / "first" / "packages"
        cls.windows = json.loads(one(cls.packages, "*-windows-x64.cdx.json").read_text())
        cls.deb = json.loads(one(cls.packages, "*_amd64.cdx.json").read_text())

    def component(self, name):
        found = [c for c in self.windows["components"] if c["name"] == name]
        self.assertEqual(len(found), 1, [c["name"] for c in self.windows["components"]])
        return found[0]

    def test_every_sbom_is_valid_cyclonedx_1_6(self):
        for path in sorted(WORK.glob("*/**/*.cdx.json")):
            with self.subTest(sbom=str(path.relative_to(WORK))):
                document = json.loads(path.read_text())
                self.assertEqual(document["specVersion"], "1.6")
                self.assertEqual(validation_errors(self.validator, document), [])

    def test_the_schema_check_refuses_a_broken_sbom(self):
        cases = [("unknown component type", lambda d: d["components"][0].update(type="plugin")),
                 ("licence id outside SPDX", lambda d: d["components"][0].update(
                     licenses=[{"license": {"id": "No-Such-Licence"}}])),
                 ("hash of the wrong length", lambda d: d["metadata"]["component"]["hashes"][0].update(
                     content="abc"))]
        for name, change in cases:
            with self.subTest(case=name):
                document = copy.deepcopy(self.windows)
                change(document)
                self.assertNotEqual(validation_errors(self.validator, document), [])

    def test_components_are_those_linked_into_the_program(self):
        self.assertEqual({c["name"] for c in self.windows["components"]}, WINDOWS_COMPONENTS)
        for component in self.windows["components"]:
            with self.subTest(component=component["name"]):
                self.assertTrue(component["purl"].startswith("pkg:deb/debian/"), component["purl"])
                self.assertTrue(component["licenses"], component)
                self.assertTrue(component["components"], "no linked file named")
        tool = self.windows["metadata"]["component"]
        self.assertEqual(tool["hashes"], [{"alg": "SHA-256",
                                           "content": sha256(one(self.packages, "*.exe").read_bytes())}])

    def test_libcurl_is_the_build_that_was_linked(self):
        """The version is the record of the libcurl build the linker took
        (its map names the archive), the hash that archive's."""
        linker_map = (WORK / "first" / "build-windows" / "bin" / "KVStickwellTool.exe.map").read_text()
        archive = Path(os.path.realpath(re.search(r"^LOAD (\S*/libcurl\.a)$", linker_map, re.M).group(1)))
        prefix = archive.parent.parent
        curl = self.component("libcurl")
        self.assertEqual(curl["version"], (prefix / ".complete").read_text().strip())
        self.assertEqual(curl["hashes"], [{"alg": "SHA-256", "content": sha256(archive.read_bytes())}])
        header = (prefix / "include" / "curl" / "curlver.h").read_text()
        upstream = re.search(r'#define LIBCURL_VERSION "([^"]+)"', header).group(1)
        properties = {p["name"]: p["value"] for p in curl["properties"]}
        self.assertEqual(properties["stickwell:upstream-version"], upstream)
        self.assertTrue(curl["version"].startswith(upstream + "-"), curl["version"])
        self.assertIn("pkg:deb/debian/curl@%s?arch=source" % curl["version"].replace("+", "%2B"), curl["purl"])
        self.assertEqual(properties["stickwell:tls-backend"], "Schannel")
        self.assertIn("HTTPS-proxy", properties["stickwell:features"].split())
        self.assertEqual(curl["licenses"], [{"license": {"id": "curl"}}])

    def test_deb_sbom_names_the_runtime_dependencies(self):
        deb = one(self.packages, "*.deb")
        depends = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends"], capture_output=True, text=True,
                                 check=True).stdout
        names = [re.match(r"\s*([^\s(|]+)", entry).group(1) for entry in depends.split(",")]
        self.assertEqual([c["name"] for c in self.deb["components"]], names)
        for component in self.deb["components"]:
            with self.subTest(dependency=component["name"]):
                installed = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", component["name"]],
                                           capture_output=True, text=True, check=True).stdout
                self.assertEqual(component["version"], installed)
        self.assertIn("libcurl4", names)
        self.assertEqual(self.deb["metadata"]["component"]["hashes"],
                         [{"alg": "SHA-256", "content": sha256(deb.read_bytes())}])

    def test_sbom_time_is_the_release_time(self):
        for document in (self.windows, self.deb):
            stamp = datetime.datetime.strptime(document["metadata"]["timestamp"], "%Y-%m-%dT%H:%M:%SZ")
            self.assertEqual(stamp.replace(tzinfo=datetime.timezone.utc).timestamp(), EPOCH)


@unittest.skipUnless(WORK.is_dir() and EPOCH, "run by scripts/check-release")
class NoticesTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.packages = WORK / "first" / "packages"
        cls.notices = one(cls.packages, "*-THIRD-PARTY-NOTICES.txt").read_bytes()
        cls.text = cls.notices.decode()
        cls.sbom = json.loads(one(cls.packages, "*-windows-x64.cdx.json").read_text())

    def test_every_linked_component_is_named_with_its_licence_text(self):
        for component in self.sbom["components"]:
            with self.subTest(component=component["name"]):
                self.assertRegex(self.text, r"\n\d+\. %s %s \(licence: " % (re.escape(component["name"]),
                                                                              re.escape(component["version"])))
        linker_map = (WORK / "first" / "build-windows" / "bin" / "KVStickwellTool.exe.map").read_text()
        prefix = Path(os.path.realpath(re.search(r"^LOAD (\S*/libcurl\.a)$", linker_map, re.M).group(1))).parent.parent
        texts = {"curl's COPYING": (prefix / "share" / "doc" / "curl" / "COPYING").read_text(),
                 "mingw-w64's copyright": Path("/usr/share/doc/mingw-w64-x86-64-dev/copyright").read_text(),
                 "the GCC runtime library exception": "GCC RUNTIME LIBRARY EXCEPTION\n\nVersion 3.1"}
        plain = self.text.replace("\r\n", "\n")
        for name, text in texts.items():
            with self.subTest(text=name):
                self.assertIn(text.strip(), plain)

    def test_the_zip_and_the_msi_carry_them_beside_the_program(self):
        with zipfile.ZipFile(one(self.packages, "*.zip")) as archive:
            self.assertEqual(sorted(archive.namelist()), ["KVStickwellTool.exe", "README.md",
                                                          "THIRD-PARTY-NOTICES.txt"])
            self.assertEqual(archive.read("THIRD-PARTY-NOTICES.txt"), self.notices)
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run(["msiextract", "-C", folder, str(one(self.packages, "*.msi"))], check=True,
                           capture_output=True)
            installed = Path(folder) / "KESTRAVOND" / "KVStickwell"
            self.assertEqual(sorted(p.name for p in installed.iterdir()),
                             ["KVStickwellTool.exe", "THIRD-PARTY-NOTICES.txt"])
            self.assertEqual((installed / "THIRD-PARTY-NOTICES.txt").read_bytes(), self.notices)


@unittest.skipUnless(WORK.is_dir() and EPOCH, "run by scripts/check-release")
class DebianPackageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.deb = one(WORK / "first" / "packages", "*.deb")

    def test_lintian_finds_no_error_and_no_warning(self):
        # Informational remarks are explained in cmake/StickwellPackaging.cmake.
        result = subprocess.run(["lintian", "--no-tag-display-limit", str(self.deb)], capture_output=True,
                                text=True)
        findings = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual(findings, [], result.stdout + result.stderr)

    def test_copyright_is_machine_readable(self):
        text = deb_member(self.deb, "/usr/share/doc/kvstickwelltool/copyright").decode()
        paragraphs = [dict(re.findall(r"^([A-Za-z-]+):\s*(.*)$", p, re.M)) for p in text.split("\n\n")]
        self.assertEqual(paragraphs[0]["Format"], "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        files = [p for p in paragraphs if p.get("Files") == "*"]
        self.assertEqual(len(files), 1, paragraphs)
        self.assertTrue(files[0].get("Copyright") and files[0].get("License"), files[0])

    def test_changelog_names_this_version_at_the_release_time(self):
        version = subprocess.run(["dpkg-deb", "-f", str(self.deb), "Version"], capture_output=True, text=True,
                                 check=True).stdout.strip()
        changelog = gzip.decompress(deb_member(self.deb, "/usr/share/doc/kvstickwelltool/changelog.gz")).decode()
        self.assertTrue(changelog.startswith("kvstickwelltool (%s) " % version), changelog)
        trailer = re.search(r"^ -- (.+ <[^>]+>)  (.+)$", changelog, re.M)
        self.assertIsNotNone(trailer, changelog)
        self.assertEqual(parsedate_to_datetime(trailer.group(2)).timestamp(), EPOCH)


def osslsigncode_verify(path, tsa_ca):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", str(WORK / "keys" / "ca.pem"), "-TSA-CAfile",
                           str(tsa_ca), "-in", str(path)], capture_output=True, text=True)


# How osslsigncode verify shows a time stamp: "The signature is timestamped:
# <time>" up to version 2.5, "Timestamp time: <time>" from 2.6 on. Its exit
# code says nothing about the time stamp: only its line about the TSA's
# signature does.
TIME_STAMP_SHOWN = r"(The signature is timestamped|Timestamp time): \w{3} +\d+ \d\d:\d\d:\d\d \d{4} GMT"
TIME_STAMP_VERIFIED = "Timestamp Server Signature verification: ok"
TIME_STAMP_REFUSED = "Timestamp Server Signature verification: failed"


@unittest.skipUnless(WORK.is_dir() and EPOCH, "run by scripts/check-release")
class TimeStampTest(unittest.TestCase):

    def test_signatures_carry_a_time_stamp_that_verifies(self):
        for pattern in ("*.exe", "*.msi"):
            path = one(WORK / "timestamped", pattern)
            with self.subTest(file=path.name):
                result = osslsigncode_verify(path, WORK / "tsa" / "tsa-ca.pem")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertRegex(result.stdout, TIME_STAMP_SHOWN)
                self.assertIn(TIME_STAMP_VERIFIED, result.stdout)

    def test_a_time_stamp_from_another_authority_is_refused(self):
        # The code-signing CA did not issue the TSA's certificate.
        for pattern in ("*.exe", "*.msi"):
            path = one(WORK / "timestamped", pattern)
            with self.subTest(file=path.name):
                result = osslsigncode_verify(path, WORK / "keys" / "ca.pem")
                self.assertIn(TIME_STAMP_REFUSED, result.stdout)
                self.assertNotIn(TIME_STAMP_VERIFIED, result.stdout)

    def test_the_next_server_is_asked_when_one_fails(self):
        log = (WORK / "timestamped.log").read_text()
        urls = os.environ["STICKWELL_TSA_URLS"].split()
        good, absent = urls[0], urls[2]
        self.assertIn("time-stamp server %s failed for" % absent, log)
        for name in ("KVStickwellTool.exe", ".msi"):
            self.assertRegex(log, r"package: \S*%s signed, time-stamped by %s" % (re.escape(name), re.escape(good)))

    def test_without_a_server_that_answers_no_package_is_made(self):
        log = (WORK / "unstamped.log").read_text()
        urls = os.environ["STICKWELL_TSA_URLS"].split()
        for url in urls[1:3]:  # the garbage and the absent server
            self.assertIn("time-stamp server %s failed for" % url, log)
        self.assertEqual(sorted(p.name for p in (WORK / "unstamped").glob("*") if p.suffix in (".exe", ".msi")), [])

    def test_signatures_without_a_server_carry_no_time_stamp(self):
        for pattern in ("*.exe", "*.msi"):
            path = one(WORK / "release", pattern)
            with self.subTest(file=path.name):
                result = osslsigncode_verify(path, WORK / "tsa" / "tsa-ca.pem")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertNotRegex(result.stdout, TIME_STAMP_SHOWN)
                self.assertNotIn("Timestamp Server Signature verification", result.stdout)


if __name__ == "__main__":
    unittest.main()
