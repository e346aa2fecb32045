"""Certificate revocation: a service certificate whose revocation list
cannot be fetched is accepted; the certificate check itself stays on.

With Schannel (the Windows build) libcurl asks for the revocation status and
the tool sets CURLSSLOPT_REVOKE_BEST_EFFORT, so that a status that cannot be
learnt does not fail the handshake on Windows. Wine cannot show that option
at work: Wine 8's crypt32 does go to the list's server (with a server there
that accepts and closes the connection, the handshake hangs for minutes),
but when nothing listens there it reports no offline status, and a build
without the option accepted this certificate just the same. So under Wine,
as on Linux (OpenSSL checks no revocation unless asked to), this test only
shows that nothing else refuses the certificate; a revoked certificate
cannot be shown without a revocation server that Wine's crypt32 accepts."""

import unittest

from activity import ActivityService
from harness import BUILD_DIR, ToolTestCase, service_configuration_problem


class RevocationTest(ToolTestCase):

    def test_unreachable_revocation_server_is_no_refusal(self):
        problem = service_configuration_problem()
        if problem:
            self.skipTest(problem)
        self.home.set_test_mode()
        # The service before may have left the port in TIME_WAIT (60 s).
        service = ActivityService(self.home.root / "service", cert_dir=BUILD_DIR / "activity-certs",
                                  certificate="revocation-offline").start(timeout=150)
        try:
            run = self.home.run("--checkHIDCompatibility")
            self.assertEqual(run.code, 0)
            self.assertEqual(run.stdout.splitlines()[0], "Internet:yes", run.lines)
            self.assertIn("HTTP request ok.", run.lines)
            self.assertEqual([r["path"] for r in service.records()], ["/api/HealthCheck"])
        finally:
            service.stop()


if __name__ == "__main__":
    unittest.main()
