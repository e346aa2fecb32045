"""Windows: an interrupt ends the wait for a configuration script's answer.
The user's settings name a script on a server that takes the connection and
never answers; the tool would wait up to 5 seconds for it. A Ctrl-C at the
console while it waits ends the wait and the run at once."""

import socket
import subprocess
import time
import unittest

from harness import END_LINE, TOOL, WINE, error_line, native_path
from outbox import RUNTIME, stick_lines
from test_change_lock import ChangeLockCase, log_lines
from test_interrupt import INTERRUPTED
from test_proxy import MACHINE_KEY, USER_KEY, WineRegistry, user_settings


@unittest.skipUnless(WINE, "the Windows proxy settings and the console's Ctrl-C")
class ScriptWaitInterruptTest(ChangeLockCase):

    def setUp(self):
        super().setUp()
        self.registry = WineRegistry()
        self.addCleanup(self.registry.restore)
        self.registry.delete(MACHINE_KEY, "WinHttpSettings")

    def test_ctrl_c_ends_the_wait_for_a_silent_configuration_script(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        silent.settimeout(0.05)
        self.addCleanup(silent.close)
        script_url = "http://127.0.0.1:%d/proxy.pac" % silent.getsockname()[1]
        self.registry.set(USER_KEY, "DefaultConnectionSettings", user_settings(script=script_url))
        self.home.write_state(RUNTIME + stick_lines(1))
        events = self.home.root / "events"
        events.mkdir()
        before = self.home.log_files()
        command, linux_env = self.home._wine_command(
            subprocess.list2cmdline([native_path(TOOL), "--checkHIDCompatibility"]), True,
            {"STICKWELL_LAUNCH_CTRL_EVENTS": native_path(events)})
        process = subprocess.Popen(command, env=linux_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(self.end_if_running, process)

        connections = []

        def script_asked():
            try:
                connection, _ = silent.accept()
            except socket.timeout:
                return False
            self.addCleanup(connection.close)
            connections.append(time.monotonic())
            return True

        self.wait_for(script_asked, "the script's download", process)
        (events / "c").write_text("")
        self.wait_for(lambda: not (events / "c").exists(), "the event's delivery", process)
        delivered = time.monotonic() - connections[0]
        stdout, stderr = process.communicate(timeout=600)

        self.assertEqual((process.returncode, stdout, stderr), (1, b"", b""))
        lines = log_lines(self.new_log(before))
        # The wait ended on the interrupt, not on its own bound. (Should the
        # event have come later than that bound, the message says how late.)
        given_up = [i for i, line in enumerate(lines) if error_line(
            "waited == WAIT_TIMEOUT && ::GetTickCount64 () < deadline", "StickwellTool::AskConfigurationScriptWithTimeout"
        ).fullmatch(line)]
        self.assertEqual(len(given_up), 1, "event delivered %.1f s after the connection:\n%s"
                         % (delivered, "\n".join(lines)))
        self.assertEqual(lines[given_up[0] + 1],
                         "\tConfiguration script %s was given up: the run was interrupted" % script_url)
        self.assertFalse([line for line in lines if "gave no answer" in line], lines)
        self.assertLines(lines[-3:], [INTERRUPTED, "\tThe run was interrupted by Ctrl-C.", END_LINE])


if __name__ == "__main__":
    unittest.main()
