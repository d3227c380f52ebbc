"""The command lines of the programs and scripts a person starts by hand:
--help and -h print the usage and exit 0; an unknown option is refused at
once with the usage (exit 2; the services' port refusal exits 255); a port
that is not a number from 1 to 65535 is refused with a message (never taken
for an endpoint), and a service that refuses its port makes no folder and
writes no log; the services' console lines in their logs end where they end.

Usage: command_line_test.py --bin PROGRAM_DIR --kov-setup SCRIPT
                            --fontgen PROGRAM --usbemu-run PROGRAM
"""
import errno
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "reqserver",
                                "testing"))
from service_process import every_line_stamped, root_environment, unstamped  # noqa: E402

ARGS = None
PORT_REFUSED = 'the port must be a number from 1 to 65535, not "%s"'
GUARDED = {"run-main", ".ci/run", ".ci/install-deps"}
TREE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def scripts():
    """The scripts and the programs outside PROGRAM_DIR, each with its usage
    and a word of its help: (name, command, usage, word). GUARDED: the ones
    that build or install, run with stand-ins for cmake, apt-get and sudo."""
    python = "/usr/bin/python3"
    return [
        ("kov-setup", ["bash", ARGS.kov_setup], "usage: kov-setup [--printer NAME=DEVICE]", "--drawer"),
        ("run-main", [os.path.join(TREE, "tools", "run-main")], "usage: run-main", "sample receipt"),
        ("run-tests", [os.path.join(TREE, "tools", "run-tests")], "usage: run-tests [PRESET]", "ci"),
        ("watch-default-roots", [os.path.join(TREE, "tools", "watch-default-roots")],
         "usage: watch-default-roots CMD", "KOV_WATCHED_ROOTS"),
        ("check-layers", [python, os.path.join(TREE, "tools", "check-layers")], "usage: check-layers [ROOT]",
         "ROOT"),
        ("run-emulated", [os.path.join(TREE, "sim", "usbemu", "run-emulated")], "usage: run-emulated PROGRAM",
         "umockdev"),
        ("run-sample", [os.path.join(TREE, "tools", "samplereceipt", "run-sample")], "usage: run-sample BUILD_DIR",
         "BUILD_DIR"),
        ("gen_codepages.py", [python, os.path.join(TREE, "tools", "codepages", "gen_codepages.py")],
         "usage: gen_codepages.py", "kel/codepages"),
        ("gen_code_tables.py", [python, os.path.join(TREE, "tools", "codetables", "gen_code_tables.py")],
         "usage: gen_code_tables.py STANDARDS_FOLDER OUTPUT_CPP", "OUTPUT_CPP"),
        ("fontgen", [ARGS.fontgen], "usage: fontgen <output folder>", "[DejaVu folder]"),
        ("usbemu-run", [ARGS.usbemu_run], "usage: usbemu-run SCENARIO -- PROGRAM", "--help"),
        (".ci/run", [os.path.join(TREE, ".ci", "run")], "usage: run", "run-tests"),
        (".ci/install-deps", [os.path.join(TREE, ".ci", "install-deps")], "usage: install-deps", ".ci/packages"),
    ]


class CommandLines(unittest.TestCase):
    def run_program(self, argv, timeout=60, guarded=False):
        with tempfile.TemporaryDirectory(prefix="command-line-test-") as tmp:
            env = root_environment(tmp, "clt%d" % os.getpid())
            if guarded:
                # Scripts that build or install: should one take --help for a
                # go, cmake, apt-get and sudo are stand-ins that fail at once.
                stand_ins = os.path.join(tmp, "stand-ins")
                os.makedirs(stand_ins)
                for name in ("cmake", "apt-get", "sudo"):
                    with open(os.path.join(stand_ins, name), "w", encoding="utf-8") as out:
                        out.write("#!/bin/sh\necho stand-in %s ran >&2\nexit 97\n" % name)
                    os.chmod(os.path.join(stand_ins, name), 0o755)
                env["PATH"] = stand_ins + os.pathsep + env.get("PATH", "")
            return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env, cwd=tmp)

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
        for name, command, usage, word in scripts():
            for help_word in ("--help", "-h"):
                with self.subTest(program=name, word=help_word):
                    run = self.run_program(command + [help_word], guarded=name in GUARDED)
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    self.assertTrue(run.stdout.startswith(usage), run.stdout + run.stderr)
                    self.assertIn(word, run.stdout)

    def test_an_unknown_option_is_refused_with_the_usage(self):
        # Refused at once (nothing is run, built, installed or bound), the
        # usage on standard error; the services refuse it as their port.
        programs = [(program, [os.path.join(ARGS.bin, program)], usage, 2) for program, usage in [
            ("samplereceipt", "usage: samplereceipt --port PORT"),
            ("oposprint", "usage: oposprint [--device NAME]"),
            ("postestapp", "usage: postestapp [--printer NAME]"),
            ("regsvr", "usage: regsvr [-u] <module>"),
            ("kovsetup", "usage: kovsetup"),
            ("lineprn", "usage: lineprn print --folder DIR"),
            ("kovhalctl", "usage: kovhalctl"),
            ("duntrcreader", "usage: duntrcreader"),
        ]]
        programs += [(name, command, usage, 2) for name, command, usage, _ in scripts()]
        programs += [(service, [os.path.join(ARGS.bin, service)], PORT_REFUSED % "--bogus", 255)
                     for service in ("printgate", "drawerhub")]
        for name, command, refusal, code in programs:
            with self.subTest(program=name):
                run = self.run_program(command + ["--bogus"], timeout=30, guarded=name in GUARDED)
                self.assertEqual(run.returncode, code, run.stdout + run.stderr)
                self.assertIn(refusal, run.stderr)

    def test_the_readers_options_are_checked(self):
        # duntrcreader used to take any word and run until it was killed.
        reader = os.path.join(ARGS.bin, "duntrcreader")
        cases = [
            (["--trctofile"], "duntrcreader: --trctofile needs a value"),
            (["--trctofile", "--trcformatcsv", "1"], "duntrcreader: --trctofile needs a value"),
            (["--trcbuffer", "B", "stray"], "duntrcreader: stray is no option (options are --name VALUE)"),
            (["--trcfile=out.txt", "--nosuch=1"], "duntrcreader: unknown option --nosuch"),
        ]
        for argv, refusal in cases:
            with self.subTest(argv=argv):
                run = self.run_program([reader] + argv, timeout=30)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                self.assertTrue(run.stderr.startswith(refusal + "\nusage: duntrcreader"), run.stderr)
        # Known options with their values pass the check: the buffer is then looked for.
        run = self.run_program([reader, "--trcbuffer", "NoSuchBuffer", "--trctofile=1", "--trcformatcsv", "1"],
                               timeout=30)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn('trace buffer "NoSuchBuffer" cannot be opened', run.stderr)

    def test_fontgen_refuses_what_is_no_output_folder_or_font(self):
        # fontgen used to take "--bogus" as its output folder and end with 1 without a word.
        with tempfile.TemporaryDirectory(prefix="command-line-test-") as out:
            cases = [
                ([os.path.join(out, "missing")], "is no folder"),
                ([out, os.path.join(out, "missing")], "is no folder"),
                ([out, out, "zz"], "zz is no number of a built-in font"),
                ([out, out, "ffff"], "ffff is no number of a built-in font"),
                ([], "usage: fontgen"),
            ]
            for argv, refusal in cases:
                with self.subTest(argv=argv):
                    run = self.run_program([ARGS.fontgen] + argv)
                    self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                    self.assertIn(refusal, run.stderr)
                    self.assertIn("usage: fontgen", run.stderr)
            self.assertEqual(os.listdir(out), [], "nothing written")

    def test_each_console_line_of_a_service_log_ends_with_a_line_end(self):
        # Two starts on a taken port: "Host port: P" used to run into the
        # next start line, and the bind failure was one word with its number.
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        try:
            for service, server in (("printgate", "UposPrinterZMQServer"), ("drawerhub", "UposCashDrawerZMQServer")):
                with self.subTest(service=service), tempfile.TemporaryDirectory(prefix="command-line-test-") as tmp:
                    env = root_environment(tmp, "clt%d" % os.getpid())
                    env.pop("KOV_LOG_DIR", None)  # the log lies in the root's log folder
                    for _ in range(2):
                        run = subprocess.run([os.path.join(ARGS.bin, service), str(port)], capture_output=True,
                                             text=True, timeout=60, env=env, cwd=tmp)
                        self.assertEqual(run.returncode, 255, run.stdout + run.stderr)
                    with open(os.path.join(tmp, "root", "log", service + ".log"), encoding="utf-8") as log:
                        text = log.read()
                    self.assertTrue(every_line_stamped(text), text)
                    lines = unstamped(text).splitlines()
                    bind_failed = "%s::lazyConnect(): %s errno: %d" % (server, os.strerror(errno.EADDRINUSE),
                                                                      errno.EADDRINUSE)
                    self.assertEqual(lines.count(bind_failed), 2, "\n".join(lines))
                    self.assertEqual(lines.count("Host port: %d" % port), 2, "\n".join(lines))
                    starts = [n for n, line in enumerate(lines) if line.startswith("%s (pid " % service)]
                    self.assertEqual(len(starts), 2, "\n".join(lines))
                    self.assertEqual(lines[starts[1] - 1], "Host port: %d" % port, "\n".join(lines))
        finally:
            holder.close()

    def test_help_is_no_port_of_drawerhub(self):
        # "--help" used to be taken as the port: nothing may be bound or logged.
        with tempfile.TemporaryDirectory(prefix="command-line-test-") as tmp:
            env = root_environment(tmp, "clt%d" % os.getpid())
            run = subprocess.run([os.path.join(ARGS.bin, "drawerhub"), "--help"], capture_output=True, text=True,
                                 timeout=60, env=env, cwd=tmp)
            self.assertEqual(run.returncode, 0)
            self.assertNotIn("connection string", run.stdout + run.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "root", "log", "drawerhub.log")))

    def test_a_refused_port_writes_nothing(self):
        # The services used to make $KOV_ROOT/log and log "starts on port
        # --bogus" before the refusal: a start that never happens leaves no
        # trace but its words on standard error.
        for service in ("printgate", "drawerhub"):
            for port in ("--bogus", "0"):
                with self.subTest(service=service, port=port), \
                        tempfile.TemporaryDirectory(prefix="command-line-test-") as tmp:
                    env = root_environment(tmp, "clt%d" % os.getpid())
                    env.pop("KOV_LOG_DIR", None)  # the log would lie in the root's log folder
                    run = subprocess.run([os.path.join(ARGS.bin, service), port], capture_output=True, text=True,
                                         timeout=60, env=env, cwd=tmp)
                    self.assertEqual(run.returncode, 255, run.stdout + run.stderr)
                    self.assertEqual(run.stdout, "")
                    refusal = "%s: %s\nusage: %s [port]\n" % (service, PORT_REFUSED % port, service)
                    self.assertTrue(run.stderr.startswith(refusal), run.stderr)
                    self.assertNotIn("starts on port", run.stderr)
                    self.assertEqual(os.listdir(tmp), [], "no folder made, no log written")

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
