"""printgate's own folders planted as symbolic links to a folder outside its
root: one row per folder and writer. The configuration store's folder
(korvane/commondata, or korvane above it) with ConfigValueSet writing
kelcfg.ini, its backup and the store's lock files; the store card folder
(storecard, or storecard/korvane/kel below it) with Kel's trace, error log
and persistence files switched on by OptionalPreInit and Init.

A row passes when nothing is written outside, printgate's output names the
refused folder, and printgate goes on answering (the request after the
refusal is answered and the process lives). The table is printed.

Usage: printgate_planted_test.py --printgate BIN --proto FILE --protoc BIN
"""
import os
import tempfile
import unittest

from gate_support import Gate, protocol_test_main
from service_process import within

ARGS = None
PB = None

KEL_OPTIONS = "*--kel-trace 1 --kel-log 1 --kel-pers 1"


def listing(folder):
    found = []
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(top, name), folder))
    return sorted(found)


class PlantedFolders(unittest.TestCase):
    def store_write(self, gate):
        return gate.ask(cmd=PB.PrintcoreConfigValueSet, strParam=["./planted/", "key", "value"]).errorCode

    def kel_files(self, gate):
        gate.ask(cmd=PB.PrintcoreOptionalPreInit, strParam=[KEL_OPTIONS])
        return gate.ask(cmd=PB.PrintcoreInit).errorCode

    def test_every_planted_folder_is_refused_and_nothing_is_written_outside(self):
        rows = [
            ("korvane/commondata", "korvane/commondata/", "ConfigValueSet", self.store_write),
            ("korvane", "korvane/commondata/", "ConfigValueSet", self.store_write),
            ("storecard", "storecard/korvane/kel", "Kel's files", self.kel_files),
            ("storecard/korvane/kel", "storecard/korvane/kel", "Kel's files", self.kel_files),
        ]
        table = []
        for planted, named, writer, write in rows:
            with self.subTest(folder=planted, writer=writer), tempfile.TemporaryDirectory() as tmp:
                outside = os.path.join(tmp, "outside")
                os.makedirs(outside)
                root = os.path.join(tmp, "root")
                link = os.path.join(root, planted)
                os.makedirs(os.path.dirname(link), exist_ok=True)
                os.symlink(outside, link)
                env = {name: "" for name in ("KOV_COMMONDATA_DIR", "KOV_STORECARD_DIR", "KEL_INIT_KELPATH")}
                gate = Gate(ARGS.printgate, PB, tmp, extra_env=env)
                try:
                    answer = write(gate)
                    later = gate.ask(cmd=PB.PrintcoreConfigValueSet, strParam=["./planted/", "later", "value"])
                    said, _ = within(5, gate.console, lambda text: os.path.join(root, named) in text)
                    written = listing(outside)
                    table.append((planted, writer, answer, written, gate.proc.poll() is None))
                    self.assertEqual(written, [], "written outside the root")
                    self.assertIn(os.path.join(root, named), said, "the refused folder is not named")
                    self.assertIsNotNone(later, "printgate stopped answering")
                    self.assertIsNone(gate.proc.poll(), "printgate ended")
                finally:
                    gate.close()
        print("\nplanted folder          writer           answer  outside  serving")
        for planted, writer, answer, written, serving in table:
            print("%-23s %-16s %6d  %-7s  %s" % (planted, writer, answer, len(written), serving))


if __name__ == "__main__":
    protocol_test_main({"planted": PlantedFolders}, globals())
