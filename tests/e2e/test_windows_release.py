"""What an administrator deploys on Windows, run under Wine: the program's
version resource and manifest, and the MSI made by scripts/pack-windows,
installed silently per machine, run from where it installed the tool,
upgraded by a newer build and removed again."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from harness import SOURCE_DIR, TOOL, WINE, WINE_PREFIX, ServiceTestCase, native_path, restore_wine_profile
from pe_file import RT_MANIFEST, PEFile

VERSION = os.environ.get("STICKWELL_VERSION", "")
NEXT_TOOL = Path(os.environ.get("STICKWELL_NEXT_TOOL", ""))
NEXT_VERSION = os.environ.get("STICKWELL_NEXT_VERSION", "")

INSTALL_FOLDER = WINE_PREFIX / "drive_c" / "Program Files" / "KESTRAVOND"
INSTALLED_TOOL = INSTALL_FOLDER / "KVStickwell" / "KVStickwellTool.exe"
INSTALLED_TOOL_PATH = r"C:\Program Files\KESTRAVOND\KVStickwell\KVStickwellTool.exe"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


def version_tuple(text):
    return tuple(int(part) for part in text.split(".")) + (0,)


@unittest.skipUnless(WINE, "Windows build only (STICKWELL_WINE=1)")
class WindowsProgramResourcesTest(unittest.TestCase):

    def setUp(self):
        self.program = PEFile(TOOL.read_bytes())

    def test_version_resource_names_the_tool_and_the_project_version(self):
        info = self.program.version_info()
        self.assertEqual(info.file_version, version_tuple(VERSION))
        self.assertEqual(info.product_version, version_tuple(VERSION))
        self.assertEqual(info.translations, [(0x409, 1200)])
        self.assertEqual(info.strings, {
            "CompanyName": "KESTRAVOND",
            "FileDescription": "KVStickwellTool: CmStick HID compatibility check and change",
            "FileVersion": VERSION,
            "InternalName": "KVStickwellTool",
            "OriginalFilename": "KVStickwellTool.exe",
            "ProductName": "KVStickwellTool",
            "ProductVersion": VERSION,
        })
        # The upgrade test's newer build differs in its version only.
        next_info = PEFile(NEXT_TOOL.read_bytes()).version_info()
        self.assertEqual(next_info.file_version, version_tuple(NEXT_VERSION))
        self.assertEqual(next_info.strings, dict(info.strings, FileVersion=NEXT_VERSION, ProductVersion=NEXT_VERSION))

    def test_manifest_asks_for_no_elevation_and_changes_no_text_handling(self):
        manifests = self.program.resources(RT_MANIFEST)
        self.assertEqual(len(manifests), 1)
        root = ElementTree.fromstring(manifests[0])
        levels = [e.get("level") for e in root.iter("{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")]
        self.assertEqual(levels, ["asInvoker"])
        systems = [e.get("Id") for e in root.iter("{urn:schemas-microsoft-com:compatibility.v1}supportedOS")]
        self.assertEqual(systems, ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"])  # Windows 10 and 11
        settings = {e.tag.split("}")[1]: e.text for e in root.iter() if "WindowsSettings" in e.tag}
        self.assertEqual(settings, {"longPathAware": "true"})

    def test_no_link_time_in_the_header(self):
        self.assertEqual(self.program.time_stamp, 0)


def wine(*command):
    # With Wine's own profile, not a test's Home: msiexec needs its folders
    # (Temp, AppData), as it has them in an administrator's session.
    restore_wine_profile()
    env = dict(os.environ, WINEPREFIX=str(WINE_PREFIX), WINEDEBUG="-all")
    # Output into a file, not a pipe: a Wine service that msiexec starts
    # inherits the output handles and would hold a pipe open long after
    # msiexec has ended.
    with tempfile.TemporaryFile() as output:
        completed = subprocess.run(["wine", *command], env=env, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, timeout=300)
        output.seek(0)
        completed.stdout = output.read().decode("utf-8", "replace")
    return completed


def registered_versions():
    """DisplayVersion of every installed product named KVStickwellTool."""
    listing = wine("reg", "query", UNINSTALL_KEY, "/s").stdout
    versions = []
    for entry in re.split(r"\r?\n(?=HKEY_)", listing):
        if re.search(r"^\s+DisplayName\s+REG_SZ\s+KVStickwellTool\s*$", entry, re.M):
            versions += re.findall(r"^\s+DisplayVersion\s+REG_SZ\s+(\S+)\s*$", entry, re.M)
    return versions


@unittest.skipUnless(WINE, "Windows build only (STICKWELL_WINE=1)")
class WindowsInstallerTest(ServiceTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.packages = Path(tempfile.mkdtemp(prefix="stickwell-msi-"))
        cls.msi = {}
        # The installer carries the licence notices beside the program; their
        # contents are the release check's (scripts/check-release).
        cls.notices = cls.packages / "THIRD-PARTY-NOTICES.txt"
        cls.notices.write_text("Third-party notices of the installer test\n")
        for name, program, version in (("first", TOOL, VERSION), ("next", NEXT_TOOL, NEXT_VERSION)):
            output = cls.packages / ("%s.msi" % name)
            subprocess.run([str(SOURCE_DIR / "scripts" / "pack-windows"), "msi", "--exe", str(program),
                            "--notices", str(cls.notices), "--version", version, "--output", str(output)],
                           check=True, capture_output=True)
            cls.msi[name] = native_path(output)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.packages, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        # A run that was killed may have left the product installed in the prefix.
        self.remove_installation()
        self.addCleanup(self.remove_installation)

    def remove_installation(self):
        for name in ("next", "first"):
            wine("msiexec", "/x", self.msi[name], "/qn")
        shutil.rmtree(INSTALL_FOLDER, ignore_errors=True)

    def msiexec(self, *arguments):
        """msiexec's exit code; its log is kept for the failure message."""
        log = self.packages / "msiexec.log"
        log.unlink(missing_ok=True)
        code = wine("msiexec", *arguments, "/l*v", native_path(log)).returncode
        self.last_msiexec_log = log.read_text(encoding="utf-8", errors="replace") if log.exists() else ""
        return code

    def check_installed_tool(self):
        self.home.write_state("stick 3-1 firmware=2.2 firmcodes=104729\n")
        run = self.home.run_command_line('"%s" --checkHIDCompatibility' % INSTALLED_TOOL_PATH)
        self.assertEqual((run.code, run.stdout), (0, "Internet:yes\nHIDChangeNumber:1\nFirmwareUpdateNumber:0\n"),
                         run.lines)
        self.assertEqual(run.lines[1], "Command: %s --checkHIDCompatibility" % INSTALLED_TOOL_PATH)
        self.assertEqual([r["path"] for r in self.service.records()], ["/api/HealthCheck"])
        self.service.clear_records()

    def test_silent_install_upgrade_and_uninstall(self):
        self.assertEqual(self.msiexec("/i", self.msi["first"], "/qn"), 0, self.last_msiexec_log[-3000:])
        self.assertEqual(INSTALLED_TOOL.read_bytes(), TOOL.read_bytes())
        self.assertEqual((INSTALLED_TOOL.parent / "THIRD-PARTY-NOTICES.txt").read_bytes(), self.notices.read_bytes())
        self.assertEqual(registered_versions(), [VERSION])
        self.check_installed_tool()

        # The newer build replaces the installed one: one copy, the new version.
        self.assertEqual(self.msiexec("/i", self.msi["next"], "/qn"), 0, self.last_msiexec_log[-3000:])
        self.assertEqual(INSTALLED_TOOL.read_bytes(), NEXT_TOOL.read_bytes())
        self.assertEqual(sorted(p.name for p in INSTALLED_TOOL.parent.iterdir()),
                         ["KVStickwellTool.exe", "THIRD-PARTY-NOTICES.txt"])
        self.assertEqual(registered_versions(), [NEXT_VERSION])
        self.check_installed_tool()

        # An older package is refused and leaves the newer one in place.
        self.assertNotEqual(self.msiexec("/i", self.msi["first"], "/qn"), 0)
        self.assertEqual(INSTALLED_TOOL.read_bytes(), NEXT_TOOL.read_bytes())
        self.assertEqual(registered_versions(), [NEXT_VERSION])

        self.assertEqual(self.msiexec("/x", self.msi["next"], "/qn"), 0, self.last_msiexec_log[-3000:])
        self.assertFalse(INSTALL_FOLDER.exists(), list(INSTALL_FOLDER.rglob("*")) if INSTALL_FOLDER.exists() else "")
        self.assertEqual(registered_versions(), [])


if __name__ == "__main__":
    unittest.main()
