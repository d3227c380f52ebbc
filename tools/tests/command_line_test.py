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
        # Each program's usage and a word from the line that says what one of its arguments does.
        programs = [
            ("printgate", "usage: printgate [port]", "TCP port"),
            ("drawerhub", "usage: drawerhub [port]", "TCP port"),
            ("samplereceipt", "usage: samplereceipt --port PORT", "--port"),
            ("oposprint", "usage: oposprint [--device NAME]", "--wait-ms MS    how long"),
            ("postestapp", "usage: postestapp [--printer NAME]", "--no-drawer      leave the drawer out"),
            ("regsvr", "usage: regsvr [-u] <module>", "-u          remove its registration"),
            ("kovsetup", "usage: kovsetup", "--printer NAME=DEVICE  also write the POS-printer device key"),
            ("lineprn", "usage: lineprn print --folder DIR", "--printer N     the printer's id"),
            ("kovhalctl", "usage: kovhalctl COMMAND", "drawer PORT STATE"),
            ("duntrcreader", "usage: duntrcreader", "--trcbuffer"),
        ]
        for program, usage, argument in programs:
            for word in ("--help", "-h"):
                with self.subTest(program=program, word=word):
                    run = self.run_program([os.path.join(ARGS.bin, program), word])
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    self.assertTrue(run.stdout.startswith(usage), run.stdout)
                    self.assertIn(argument, run.stdout)
        run = self.run_program(["bash", ARGS.kov_setup, "--help"])
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertTrue(run.stdout.startswith("usage: kov-setup [--printer NAME=DEVICE]"), run.stdout)

    def test_help_is_no_port_of_drawerhub(self):
        # "--help" used to be taken as the port: nothing may be bound or logged.
        with tempfile.TemporaryDirectory(prefix="command-line-test-") as tmp:
            env = root_environment(tmp, "clt%d" % os.getpid())
            run = subprocess.run([os.path.join(ARGS.bin, "drawerhub"), "--help"], capture_output=True, text=True,
                                 timeout=60, env=env, cwd=tmp)
            self.assertEqual(run.returncode, 0)
            self.assertNotIn("connection string", run.stdout + run.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "root", "log", "drawerhub.log")))

    def test_a_port_that_is_no_port_number_is_refused(self):
        for service in ("printgate", "drawerhub"):
            for port in ("--port", "abc", "0", "65536", "-1", "5560x", ""):
                with self.subTest(service=service, port=port):
                    run = self.run_program([os.path.join(ARGS.bin, service), port])
                    self.assertEqual(run.returncode, 255, run.stdout + run.stderr)
                    # Standard output is the service's log (and the terminal): the refusal
                    # reaches standard error.
                    self.assertIn(PORT_REFUSED % port, run.stderr)
                    self.assertNotIn("connection string", run.stdout + run.stderr, "nothing is bound")
        run = self.run_program([os.path.join(ARGS.bin, "samplereceipt"), "--port", "65536", "--bitmaps", "/tmp"])
        self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
        self.assertIn("--port needs a number from 1 to 65535", run.stderr)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import tools_test_main  # noqa: E402
    tools_test_main.run(CommandLines, globals())
