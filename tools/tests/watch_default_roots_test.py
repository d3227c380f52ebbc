#!/usr/bin/python3
"""watch-default-roots on stand-in roots: a command that writes below a root
fails the run, one that writes elsewhere keeps its own status."""
import os
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "watch-default-roots")


class WatchDefaultRootsTest(unittest.TestCase):
    def run_watched(self, command):
        with tempfile.TemporaryDirectory() as top:
            roots = [os.path.join(top, "lib"), os.path.join(top, "run")]
            os.makedirs(os.path.join(roots[0], "kept"))
            with open(os.path.join(roots[0], "kept", "old.txt"), "w", encoding="utf-8") as out:
                out.write("before\n")
            # A lead of its own: the objects that the suite's other tests hold
            # meanwhile under the run's lead are not this command's.
            env = dict(os.environ, KOV_WATCHED_ROOTS=":".join(roots), TOP=top,
                       KOV_TEST_IPC_LEAD="wdr%d_" % os.getpid())
            return subprocess.run(["bash", SCRIPT, "bash", "-c", command], env=env, capture_output=True, text=True)

    def test_cases(self):
        # (what the watched command does, exit status, the report names)
        cases = [
            ("true", 0, None),
            ("exit 3", 3, None),
            ("echo x > $TOP/outside.txt", 0, None),
            ("mkdir -p $TOP/run/pipe && echo x > $TOP/run/pipe/planted", 1, "planted"),
            ("echo more >> $TOP/lib/kept/old.txt", 1, "old.txt"),
            ("rm $TOP/lib/kept/old.txt", 1, "old.txt"),
            ("echo x > $TOP/lib/planted; exit 4", 4, "planted"),
        ]
        for command, status, named in cases:
            with self.subTest(command=command):
                run = self.run_watched(command)
                self.assertEqual(run.returncode, status, run.stderr)
                if named is None:
                    self.assertNotIn("wrote below the default roots", run.stderr)
                else:
                    self.assertIn("wrote below the default roots", run.stderr)
                    self.assertIn(named, run.stderr)


if __name__ == "__main__":
    unittest.main()
