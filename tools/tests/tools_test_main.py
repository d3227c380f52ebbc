"""The command line the Python tests of tools/tests share: --bin
PROGRAM_DIR --kov-setup SCRIPT [--fontgen PROGRAM --usbemu-run PROGRAM], set
as ARGS in the test module, then the test class run verbosely; the exit code
says whether it passed."""
import argparse
import sys
import unittest


def run(case, module_globals):
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--kov-setup", required=True)
    # Programs built outside PROGRAM_DIR (command_line_test.py).
    parser.add_argument("--fontgen")
    parser.add_argument("--usbemu-run")
    module_globals["ARGS"] = parser.parse_args()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
