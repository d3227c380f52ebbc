"""The command lines of the programs a person starts by hand: --help and -h
print the usage and exit 0; a port that is not a number from 1 to 65535 is
refused at once with a message (never taken for an endpoint).

Usage: command_line_test.py --bin PROGRAM_DIR --kov-setup SCRIPT
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "reqserver",
                                "testing"))
from service_process import root_environment  # noqa: E402

ARGS = None
PORT_REFUSED = 'the port must be a number from 1 to 65535, not "%s"'


class CommandLines(unittest.TestCase):
    def run_program(self, argv):
        with tempfile.TemporaryDirectory(prefix="command-line-test-") as tmp:
            env = root_environment(tmp, "clt%d" % os.getpid())
            return subprocess.run(argv, capture_output=True, text=True, timeout=60, env=env, cwd=tmp)

    def test_help_prints_the_usage_and_exits_0(self):
        programs = [
            ([os.path.join(ARGS.bin, "printgate"), "--help"], "usage: printgate [port]"),
            ([os.path.join(ARGS.bin, "printgate"), "-h"], "usage: printgate [port]"),
            ([os.path.join(ARGS.bin, "samplereceipt"), "--help"], "usage: samplereceipt --port PORT"),
            ([os.path.join(ARGS.bin, "samplereceipt"), "-h"], "usage: samplereceipt --port PORT"),
            (["bash", ARGS.kov_setup, "--help"], "usage: kov-setup [PROGRAM_DIR]"),
        ]
        for argv, usage in programs:
            with self.subTest(argv=argv[-2:]):
                run = self.run_program(argv)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertTrue(run.stdout.startswith(usage), run.stdout)

    def test_a_port_that_is_no_port_number_is_refused(self):
        for service in ("printgate", "drawerhub"):
            for port in ("--port", "abc", "0", "65536", "-1", "5560x", ""):
                with self.subTest(service=service, port=port):
                    run = self.run_program([os.path.join(ARGS.bin, service), port])
                    self.assertEqual(run.returncode, 255, run.stdout + run.stderr)
                    self.assertIn(PORT_REFUSED % port, run.stdout)
                    self.assertNotIn("connection string", run.stdout, "nothing is bound")
        run = self.run_program([os.path.join(ARGS.bin, "samplereceipt"), "--port", "65536", "--bitmaps", "/tmp"])
        self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
        self.assertIn("--port needs a number from 1 to 65535", run.stderr)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import tools_test_main  # noqa: E402
    tools_test_main.run(CommandLines, globals())
