"""The signing password given to scripts/package in STICKWELL_SIGN_PASSWORD
reaches no program that the script starts: every name on PATH is a stand-in
that writes down its environment and command line as /proc shows them and
then runs the real program. The run stops at the signing check's test
program (its compiler's stand-in fails), before anything is built; all the
script starts before that, through PATH or by its own path (the install
scripts, whose bash comes through PATH too), is looked at.

Needs no build: run on its own (python3 -m unittest discover -s tests/release)
or by scripts/check-release."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
PASSWORD = "Stickwell-signing-secret-51f3"
STOP = "x86_64-w64-mingw32-gcc-posix"

# Writes its process's environment and command line (NUL-separated, as /proc
# has them; bash builtins only, so that it starts nothing itself), then runs
# the program of its name from the real PATH.
RECORDER = r"""#!/bin/bash
name=${0##*/}
record=%(records)s/$$.$name
{
  printf '== environment\n'
  while IFS= read -r -d '' entry; do printf '%%s\n' "$entry"; done </proc/$$/environ
  printf '== command line\n'
  while IFS= read -r -d '' entry; do printf '%%s\n' "$entry"; done </proc/$$/cmdline
} >"$record"
[[ $name == %(stop)s ]] && exit 1
IFS=: read -r -a folders <<<%(real_path)s
for folder in "${folders[@]}"; do
  [[ -x $folder/$name ]] && exec "$folder/$name" "$@"
done
exit 127
"""


class SigningPasswordTest(unittest.TestCase):

    def run_package(self, work, extra_environment):
        """scripts/package with every program on PATH a recorder; returns
        the run and the records, {file name: text}."""
        real_path = os.environ.get("PATH", "/usr/bin:/bin")
        shims, records = work / "shims", work / "records"
        shims.mkdir()
        records.mkdir()
        recorder = work / "recorder"
        recorder.write_text(RECORDER % {"records": records, "stop": STOP, "real_path": "'%s'" % real_path})
        recorder.chmod(0o755)
        for folder in real_path.split(":"):
            if not os.path.isdir(folder):
                continue
            for name in os.listdir(folder):
                if not (shims / name).exists() and os.access(os.path.join(folder, name), os.X_OK):
                    (shims / name).symlink_to(recorder)
        (work / "key.pfx").write_bytes(b"not looked at: the run stops before the key is used")
        environment = dict(os.environ, PATH="%s:%s" % (shims, real_path), STICKWELL_SIGN_PASSWORD=PASSWORD,
                           TMPDIR=str(work), **extra_environment)
        environment.pop("STICKWELL_SIGN_PASSWORD_FILE", None)
        # Started by bash's own path: the script's own process holds the
        # password it was given; only its children are looked at.
        run = subprocess.run(["/bin/bash", str(SOURCE_DIR / "scripts" / "package"), "--test-packages", "--sign",
                              str(work / "key.pfx"), "--out", str(work / "out"), "--build-dir", str(work / "build")],
                             env=environment, capture_output=True, text=True, timeout=600)
        return run, {path.name: path.read_text(errors="replace") for path in records.iterdir()}

    def test_no_child_gets_the_password(self):
        # A variable of the caller's that shares the name of the script's own
        # holder of the password must not carry it out either.
        cases = {"plain environment": {}, "caller exports 'password'": {"password": "the caller's own value"}}
        for case, extra in cases.items():
            with self.subTest(case=case), tempfile.TemporaryDirectory() as folder:
                run, records = self.run_package(Path(folder), extra)
                output = run.stdout + run.stderr
                self.assertNotEqual(run.returncode, 0, output)
                started = {name.split(".", 1)[1] for name in records}
                # The run went as far as the signing check, through the
                # programs the script starts first.
                for name in ("dirname", "sed", "bash", "dpkg-query", STOP):
                    self.assertIn(name, started, output)
                holders = sorted(name for name, text in records.items() if PASSWORD in text)
                self.assertEqual(holders, [], "the password reached these processes (pid.name): %s" % holders)
                self.assertNotIn(PASSWORD, output)
                self.assertFalse((Path(folder) / "out").exists() and any((Path(folder) / "out").iterdir()))


if __name__ == "__main__":
    unittest.main()
