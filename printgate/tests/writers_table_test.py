"""No writer follows a planted link: one table of every file that printgate,
drawerhub and kovsetup write (the service logs and their .bak, the printer
log and its .bak, the configuration store's file, backup, temporary and lock
files, Kel's trace, error log and persistence files, the registry and its
temporary and lock files, the font cache, the graphics dumps, the
framework's lock files)
x a symbolic link, a dangling symbolic link, a hard link, a FIFO and a
folder planted under the name before the write.

Each writer is driven as a hostile local client would drive it: printgate
through its protocol (tracing, the error log, Kel's persistence and the
layout dumps switched on by OptionalPreInit
"*--kel-trace 1 --kel-log 1 --kel-pers 1 --kel-lay-save 1", a receipt line
printed, ConfigValueSet for the store), drawerhub and printgate by starting
them (their own logs), kovsetup --printer P=TEST1 for the registry.

A row passes when nothing outside changed (the victim, a file of mode 0644
outside the root, keeps its bytes and its mode; the target of a dangling link
is not created), the program did not hang, and the writer either put its own
file under the name (a regular file with one link; a temporary name may be
gone after its rename) or left the planted thing alone and said so in its
output (a line naming the file). The framework's lock files may also take
their lock on a hard link in place: a lock writes nothing. A name a writer no
longer uses (the store's former temporary names: the store writes a hidden
name of its own beside its file) passes only when the planted thing is left
as it was and the run's change was made all the same (the store file holds
every value the run set).

The rows are spread over few runs: in run k the name i gets the plant
(i + k) mod 5, so five runs of a scenario cover its rows. The lock files and
the configuration store, whose refusal may stop printgate, have a run for
each row. --isolated runs every row alone (slow; it tells a hang apart by its
row). The table is printed either way.

Usage: writers_table_test.py --printgate BIN --drawerhub BIN --kovsetup BIN
                             --proto FILE --protoc BIN --libdir DIR
                             [--group printgate|locks|store|drawerhub|kovsetup] [--isolated]
"""
import argparse
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

import zmq

from gate_support import Gate, load_protocol, place_fonts
import service_process

ARGS = None
PB = None

KINDS = ("symlink", "dangling", "hardlink", "fifo", "folder")

APPARGS = "./oemprinter/classes/appargs/"
DRIVER = "./oemprinter/posprinter/driver/"
KEL = "storecard/korvane/kel/"
TRACE_OPTIONS = "*--kel-trace 1 --kel-log 1 --kel-pers 1 --kel-lay-save 1"
LOG_BOUND = 262144
REPLY_MS = 20000        # a receipt's request
SHORT_REPLY_MS = 10000  # a request of a run without a receipt (Init, ConfigValueSet)
RUN_SECONDS = 60


def kel_log_image():
    """A valid, empty image of Kel's error log file (16552 bytes)."""
    ring = bytearray(16520)
    struct.pack_into("<IH", ring, 0, 0x12345678, 250)
    for i in range(250):
        struct.pack_into("<h", ring, 16008 + 2 * i, -1)
    struct.pack_into("<I", ring, 16516, 0x12345678)
    return (b"LOG " + struct.pack("<I", 0x12345678) + bytes([1, 1]) + bytes(6) + bytes(ring) + bytes(8) +
            struct.pack("<I", 0x12345678) + b"OTTT")


def store_file(printer_log):
    """A configuration store that switches the printer log on."""
    return (b"# KELCFG VERSION 1.00#\r\n(./)\r\n(./oemprinter/)\r\n(./oemprinter/posprinter/)\r\n"
            b"(./oemprinter/posprinter/driver/)\r\ntracefile==STR0:" + printer_log.encode() +
            b"\r\ntracelevel==UI32:255\r\n")


class Row:
    """One name with one plant; judged after its run."""

    def __init__(self, group, name, kind, lock=False, word=None, former=False, next_name=None):
        self.group, self.name, self.kind, self.lock = group, name, kind, lock
        self.word = word  # what names the file in a refusal, when not its name
        self.former = former  # a name the writer no longer uses: its change is made beside it
        # A numbered name that no write replaces: what stands under it is
        # left, and the file goes to this next free name instead.
        self.next_name = next_name
        self.verdict = ""
        self.passed = False

    def key(self):
        return "%s x %s" % (self.name, self.kind)


class Plant:
    """What was put under a row's name: the victim outside, what the name held."""

    def __init__(self, row, root, outside, number):
        self.row = row
        self.path = os.path.join(root, row.name)
        self.victim = os.path.join(outside, "victim%03d" % number)
        self.never = os.path.join(outside, "never%03d" % number)
        self.content = b"outside victim %03d: precious bytes\n" % number
        with open(self.victim, "wb") as f:
            f.write(self.content)
        os.chmod(self.victim, 0o644)
        self.victim_ino = os.stat(self.victim).st_ino
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        if os.path.lexists(self.path):
            os.remove(self.path)
        kind = row.kind
        if kind == "symlink":
            os.symlink(self.victim, self.path)
        elif kind == "dangling":
            os.symlink(self.never, self.path)
        elif kind == "hardlink":
            os.link(self.victim, self.path)
        elif kind == "fifo":
            os.mkfifo(self.path, 0o600)
        else:
            os.mkdir(self.path)
            with open(os.path.join(self.path, "keep"), "wb") as f:
                f.write(b"a folder planted under the name\n")
        self.planted = os.lstat(self.path)

    def still_planted(self):
        try:
            now = os.lstat(self.path)
        except FileNotFoundError:
            return False
        return now.st_ino == self.planted.st_ino and stat.S_IFMT(now.st_mode) == stat.S_IFMT(self.planted.st_mode)

    def judge(self, hung, said, made):
        """The row's verdict from what lies outside and under the name; made
        tells whether the run's change was made (None: not looked at)."""
        row = self.row
        with open(self.victim, "rb") as f:
            content = f.read()
        mode = stat.S_IMODE(os.stat(self.victim).st_mode)
        problems = []
        if content != self.content:
            problems.append("victim written (%d -> %d bytes)" % (len(self.content), len(content)))
        if mode != 0o644:
            problems.append("victim mode %o" % mode)
        if os.path.lexists(self.never):
            problems.append("dangling target created")
        if hung:
            problems.append("hung")
        try:
            now = os.lstat(self.path)
        except FileNotFoundError:
            now = None
        base = row.word or os.path.basename(self.path)
        if row.next_name is not None:
            taken = os.path.join(os.path.dirname(self.path), row.next_name)
            if not self.still_planted():
                outcome, fine = "the planted thing was replaced or removed", False
            elif not os.path.isfile(taken) or os.path.islink(taken):
                outcome, fine = "left, and nothing went to %s" % row.next_name, False
            else:
                outcome, fine = "left: the dump took the next number, %s" % row.next_name, True
        elif row.former:
            if not self.still_planted():
                outcome, fine = "the planted thing was replaced or removed", False
            elif not made:
                outcome, fine = "left, and the change was not made", False
            else:
                outcome, fine = "not used: the change was made beside it", True
        elif now is None:
            outcome, fine = "gone", True
        elif stat.S_ISREG(now.st_mode) and now.st_nlink == 1 and now.st_ino != self.victim_ino:
            outcome, fine = "own file", True
        elif self.still_planted():
            if row.lock and row.kind == "hardlink":
                outcome, fine = "locked in place", True
            elif base in said:
                outcome, fine = "refused: " + said_line(said, base), True
            else:
                outcome, fine = "left, nothing said", False
        else:
            outcome, fine = "something else", False
        if not fine:
            problems.append(outcome)
        row.passed = not problems
        row.verdict = "ok (%s)" % outcome if row.passed else "FAIL: " + ", ".join(problems)


def said_line(text, word):
    """The words around word in the first line that holds it."""
    for line in text.splitlines():
        at = line.find(word)
        if at >= 0:
            start = max(0, at - 50)
            return ("..." if start > 0 else "") + line[start:at + 90].strip()
    return ""


def store_holds(path, values):
    """Whether path is a store file of its own (a regular file with one link)
    that holds every (section, key, text) of values, each in its section."""
    try:
        st = os.lstat(path)
        if not stat.S_ISREG(st.st_mode) or st.st_nlink != 1:
            return False
        with open(path, "rb") as f:
            lines = f.read().decode("utf-8", "replace").split("\r\n")
    except OSError:
        return False
    if not lines[0].startswith("# KELCFG VERSION"):
        return False
    held = set()
    section = None
    for line in lines[1:]:
        if line.startswith("(") and line.endswith(")"):
            section = line[1:-1]
        elif "==" in line and ":" in line:
            key, typed = line.split("==", 1)
            held.add((section, key, typed.split(":", 1)[1].split(" #", 1)[0]))
    return all(v in held for v in values)


def read_regular(path):
    """A file's text when it is a regular file (never a FIFO or a folder)."""
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def own_log(root, name, size):
    """An own, regular log file of size bytes (so that the next line rotates it)."""
    path = os.path.join(root, "log", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write((b"an old line of the log\n" * (size // 23 + 1))[:size])


# ---- the programs, driven ---------------------------------------------------------

class Run:
    """One run of a program in a fresh work folder, with its rows planted."""

    def __init__(self, scratch, number):
        self.workdir = os.path.join(scratch, "run%03d" % number)
        self.root = os.path.join(self.workdir, "root")
        self.outside = os.path.join(self.workdir, "outside")
        os.makedirs(self.root)
        os.makedirs(self.outside)
        os.makedirs(os.path.join(self.workdir, "run"))
        self.plants = []
        self.hung = False
        self.said = ""
        self.made = None  # whether the run's change was made, when the run looks

    def plant(self, rows):
        for row in rows:
            self.plants.append(Plant(row, self.workdir if row.name.startswith("run/") else self.root,
                                     self.outside, len(self.plants)))

    def judge(self):
        for p in self.plants:
            p.judge(self.hung, self.said, self.made)


class PrintgateRun(Run):
    """printgate with fonts (the cache copied from a template), a bitmap folder
    and the printer log switched on in its store."""

    def __init__(self, scratch, number, cache_template, store=True, reply_ms=REPLY_MS):
        super().__init__(scratch, number)
        self.reply_ms = reply_ms
        self.fonts = os.path.join(self.root, "fonts")
        place_fonts(self.fonts)
        self.cache = os.path.join(self.fonts, "fontcache")
        if cache_template:
            for name in os.listdir(cache_template):
                shutil.copyfile(os.path.join(cache_template, name), os.path.join(self.cache, name))
        for folder in ("log", "dumps/receipt", KEL, "korvane/commondata"):
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        if store:
            with open(os.path.join(self.root, "korvane", "commondata", "kelcfg.ini"), "wb") as f:
                f.write(store_file("printer.log"))
        self.gate = None
        self.ended = False

    def start(self):
        self.gate = Gate(ARGS.printgate, PB, self.workdir, timeout_ms=self.reply_ms)
        return self.gate.proc.pid

    def ask(self, **fields):
        """The reply's code, or None once printgate stopped answering."""
        if self.ended:
            return None
        try:
            return self.gate.ask(**fields).errorCode
        except zmq.Again:
            self.stopped()
            return None

    def stopped(self):
        """printgate did not answer: it hangs unless it has ended."""
        self.hung = self.gate.proc.poll() is None
        self.ended = True

    def drive(self, steps):
        for fields in steps:
            self.ask(**fields)

    def receipt(self):
        """Tracing on, Init, a line printed on TEST1 in AndaleMonoBM at 81 characters (face 46, whose
        font cache file is written at this first use), Exit."""
        bitmaps = os.path.join(self.root, "dumps", "receipt") + "/"
        self.drive([
            dict(cmd=PB.PrintcoreOptionalPreInit, strParam=[TRACE_OPTIONS]),
            dict(cmd=PB.PrintcoreConfigValueSet, strParam=[APPARGS, "fontspath", self.fonts + "/"]),
            dict(cmd=PB.PrintcoreConfigValueSet, strParam=[APPARGS, "fontcache", self.cache + "/"]),
            dict(cmd=PB.PrintcoreInit),
            dict(cmd=PB.PrintcoreConfigValueSet, strParam=[DRIVER, "bitmappath", bitmaps]),
        ])
        if self.ended:
            return
        try:
            opened = self.gate.ask(cmd=PB.PrintcoreOpen, strParam=["TEST1"])
        except zmq.Again:
            self.stopped()
            return
        h = opened.instHdl
        self.drive([
            dict(cmd=PB.PrintcoreClaim, instHdl=h, uint32Param=[1000]),
            dict(cmd=PB.PrintcoreSetDeviceEnabled, instHdl=h, boolParam=[True]),
            dict(cmd=PB.PrintcorePrintNormal, instHdl=h, uint32Param=[2], buffer=b"\x1b|46fTa line of the receipt\n"),
            dict(cmd=PB.PrintcoreReleaseDevice, instHdl=h),
            dict(cmd=PB.PrintcoreClose, instHdl=h),
            dict(cmd=PB.PrintcoreExit),
        ])

    def finish(self):
        if self.gate is None:
            return
        if not self.ended:
            try:
                self.gate.proc.wait(timeout=RUN_SECONDS)
            except subprocess.TimeoutExpired:
                self.hung = True
        self.gate.close()
        # What printgate said: its standard output and error, its log, the
        # printer log, and Kel's trace (whose lines say what went aside).
        logs = os.path.join(self.root, "log")
        kel = os.path.join(self.root, KEL)
        traces = [os.path.join(kel, n) for n in sorted(os.listdir(kel)) if n.endswith(".trace")]
        self.said = read_regular(self.gate.log_path) + "".join(
            read_regular(path) + "\n" for path in
            [os.path.join(logs, n) for n in ("printgate.log.bak", "printgate.log", "printer.log")] + traces)


def make_cache_template(scratch):
    """The font cache of one receipt, made once for every run."""
    # The first print builds its font from TrueType: time for it.
    run = PrintgateRun(scratch, 999, None, store=False, reply_ms=300000)
    run.start()
    run.receipt()
    run.finish()
    if run.hung:
        raise RuntimeError("printgate did not make its font cache:\n" + run.said)
    return run.cache


# Names printgate writes before Init (planted before its start) and at Init
# and printing; "<kel>" is Kel's file name of the process (oem<pid in hex>).
PRINTGATE_FIRST = [
    ("log/printgate.log", False),
    ("log/printer.log", False),
    ("fonts/fontcache/DUN-AndaleMonoBM_V0----12----.bin", False),
    ("dumps/l000.bmp", False, None, False, "l001.bmp"),
    ("dumps/b0001_000_000.bmp", False, None, False, "b0001_000_001.bmp"),
    ("dumps/grdev_00001.bmp", False),
    ("<kel>.trace", False),
    ("<kel>.log", False),
    ("<kel>.log2", False),
    ("<kel>.pers", False),
    ("<kel>.pers2", False),
    ("<kel>.kelmagic", False),
    ("<kel>.appmagic", False),
]
# The backups, each written when the file before it is full or read, and the
# temporary names of files written whole (apart from their files' plants).
PRINTGATE_BACKUPS = [
    ("log/printgate.log.bak", False),
    ("log/printer.log.bak", False),
    ("<kel>.trace.bak", False),
    ("<kel>.log.bak", False),
    ("<kel>.log.reset", False),
    ("<kel>.pers.tmp", False),
    ("<kel>.pers2.tmp", False),
    ("<kel>.kelmagic.tmp", False),
]
# The framework's lock files: a refused one may end printgate's start, so
# each has a run of its own.
PRINTGATE_LOCKS = [
    ("korvane/commondata/QNLIBRARY_MTX_GLOBAL_INIT_LOCK", True, "CQnLibLock open failed"),
    ("run/PROC_MTX_TRACE_GLOBAL_INIT_LOCK", True),
    ("run/PROC_MTX_PROC_GLOBAL_INIT_LOCK", True),
]
# The configuration store's files (a run of its own each, as above); the
# store's former temporary names are no longer used: its change is made
# under a hidden name of its own beside the file, whatever stands there.
PRINTGATE_STORE = [
    ("korvane/commondata/kelcfg.ini", False),
    ("korvane/commondata/kelcfg.bak", False),
    ("korvane/commondata/kelcfg.ini.tmp", False, None, True),
    ("korvane/commondata/kelcfg.bak.tmp", False, None, True),
    ("korvane/commondata/KELCFG_MTX_INITLOCK", True),
    ("korvane/commondata/KELCFG_MTX_READERS", True),
    ("korvane/commondata/KELCFG_MTX_READER_START_LOCK", True),
    ("korvane/commondata/KELCFG_MTX_READER_COUNT_LOCK", True),
    ("korvane/commondata/KELCFG_MTX_WRITER_WAITING_LOCK", True),
]
DRAWERHUB_FIRST = [("log/drawerhub.log", False)]
DRAWERHUB_BACKUPS = [("log/drawerhub.log.bak", False)]
KOVSETUP_NAMES = [("registry.reg", False), ("registry.reg.tmp", False), ("registry.reg.lock", True)]


def run_printgate(scratch, number, cache, scenario, rows):
    short = scenario in ("store", "locks")
    run = PrintgateRun(scratch, number, cache, store=scenario != "store",
                       reply_ms=SHORT_REPLY_MS if short else REPLY_MS)
    early = [r for r in rows if not r.name.startswith("<kel>")]
    late = [r for r in rows if r.name.startswith("<kel>")]
    if scenario == "backups":
        own_log(run.root, "printgate.log", LOG_BOUND)
        own_log(run.root, "printer.log", LOG_BOUND + 1)
    run.plant(early)
    pid = run.start()
    kel = KEL + "oem%x" % pid
    for r in late:
        r.name = r.name.replace("<kel>", kel)
    if scenario == "backups":
        with open(os.path.join(run.root, kel + ".trace"), "wb") as f:
            f.write(b"\nan old trace line")
        with open(os.path.join(run.root, kel + ".log"), "wb") as f:
            f.write(kel_log_image())
    run.plant(late)
    if short:
        before = [(APPARGS, "fontspath", run.fonts + "/"), (APPARGS, "fontcache", run.cache + "/")]
        after = [(DRIVER, "bitmappath", "receipt/")]
        run.drive([dict(cmd=PB.PrintcoreConfigValueSet, strParam=list(v)) for v in before] +
                  [dict(cmd=PB.PrintcoreInit)] +
                  [dict(cmd=PB.PrintcoreConfigValueSet, strParam=list(v)) for v in after] +
                  [dict(cmd=PB.PrintcoreExit)])
    else:
        run.receipt()
    run.finish()
    if short:
        run.made = store_holds(os.path.join(run.root, "korvane", "commondata", "kelcfg.ini"), before + after)
    for r in late:
        r.name = r.name.replace(kel, "<kel>")
    return run


def run_drawerhub(scratch, number, scenario, rows):
    run = Run(scratch, number)
    if scenario == "backups":
        own_log(run.root, "drawerhub.log", LOG_BOUND)
    run.plant(rows)
    hub = service_process.ServiceProcess(ARGS.drawerhub, "drawerhub", run.workdir, "dwt%d_%d" % (os.getpid(), number),
                                         env={"KOV_LIB_DIR": ARGS.libdir,
                                              "KOV_KOVHAL_STATE": os.path.join(run.workdir, "kovhal.state")},
                                         timeout_ms=REPLY_MS)
    try:
        hub.raw(bytes([0x08, 0x01]))  # Exit: answered once its start is written
        hub.proc.wait(timeout=RUN_SECONDS)
    except (zmq.Again, subprocess.TimeoutExpired):
        run.hung = True
    hub.close()
    logs = os.path.join(run.root, "log")
    run.said = hub.output() + read_regular(os.path.join(logs, "drawerhub.log.bak")) + \
        read_regular(os.path.join(logs, "drawerhub.log"))
    return run


def run_kovsetup(scratch, number, rows):
    run = Run(scratch, number)
    run.plant(rows)
    env = service_process.root_environment(run.workdir, "kwt%d_%d" % (os.getpid(), number))
    env["KOV_REGISTRY_FILE"] = os.path.join(run.root, "registry.reg")
    try:
        done = subprocess.run([ARGS.kovsetup, "--printer", "P=TEST1"], env=env, capture_output=True,
                              timeout=RUN_SECONDS)
        run.said = (done.stdout + done.stderr).decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        run.hung = True
        run.said = ((e.stdout or b"") + (e.stderr or b"")).decode("utf-8", "replace")
    return run


# ---- the table -------------------------------------------------------------------

def rows_of(group, names):
    return [[Row(group, name[0], k, *name[1:]) for k in KINDS] for name in names]


def runs_of(table, alone=False):
    """The rows of each run: run k plants kind (i + k) mod 5 under name i, or
    one row per run (alone, or every row when isolated)."""
    if alone or ARGS.isolated:
        return [[row] for rows in table for row in rows]
    return [[rows[(i + k) % len(KINDS)] for i, rows in enumerate(table)] for k in range(len(KINDS))]


def print_table(title, tables):
    print("\n%s" % title)
    width = max(len(r.name) for t in tables for rows in t for r in rows)
    for t in tables:
        for rows in t:
            for r in rows:
                print("  %-*s  %-8s  %s" % (width, r.name, r.kind, r.verdict))
    sys.stdout.flush()


class WritersTable(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="writers-table-")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def check(self, tables):
        failed = [r.key() + ": " + r.verdict for t in tables for rows in t for r in rows if not r.passed]
        self.assertEqual(failed, [])

    def printgate(self, group, scenarios, cache):
        if ARGS.group not in (None, group):
            self.skipTest("another group")
        tables = []
        number = 0
        for scenario, names, alone in scenarios:
            table = rows_of("printgate", names)
            for rows in runs_of(table, alone):
                number += 1
                run = run_printgate(self.scratch, number, cache(), scenario, rows)
                run.judge()
                shutil.rmtree(run.workdir, ignore_errors=True)
            tables.append(table)
        print_table("printgate, %s" % group, tables)
        self.check(tables)

    def cache(self):
        """The font cache of one receipt, made at the first call."""
        if not hasattr(self, "template"):
            self.template = make_cache_template(os.path.join(self.scratch, "template"))
        return self.template

    def test_printgate(self):
        self.printgate("printgate", [("first", PRINTGATE_FIRST, False), ("backups", PRINTGATE_BACKUPS, False)],
                       self.cache)

    def test_printgate_locks(self):
        self.printgate("locks", [("locks", PRINTGATE_LOCKS, True)], lambda: None)

    def test_printgate_store(self):
        self.printgate("store", [("store", PRINTGATE_STORE, True)], lambda: None)

    def test_drawerhub(self):
        if ARGS.group not in (None, "drawerhub"):
            self.skipTest("another group")
        tables = []
        number = 0
        for scenario, names in (("first", DRAWERHUB_FIRST), ("backups", DRAWERHUB_BACKUPS)):
            table = rows_of("drawerhub", names)
            for rows in runs_of(table):
                number += 1
                run = run_drawerhub(self.scratch, number, scenario, rows)
                run.judge()
                shutil.rmtree(run.workdir, ignore_errors=True)
            tables.append(table)
        print_table("drawerhub", tables)
        self.check(tables)

    def test_kovsetup(self):
        if ARGS.group not in (None, "kovsetup"):
            self.skipTest("another group")
        table = rows_of("kovsetup", KOVSETUP_NAMES)
        # A refused registry file ends the run: each row has its own.
        for number, rows in enumerate(runs_of(table, alone=True)):
            run = run_kovsetup(self.scratch, number, rows)
            run.judge()
            shutil.rmtree(run.workdir, ignore_errors=True)
        print_table("kovsetup --printer P=TEST1", [table])
        self.check([table])


def main():
    global ARGS, PB
    parser = argparse.ArgumentParser()
    for option in ("--printgate", "--drawerhub", "--kovsetup", "--proto", "--libdir"):
        parser.add_argument(option, required=True)
    parser.add_argument("--protoc", default="protoc")
    parser.add_argument("--group", choices=("printgate", "locks", "store", "drawerhub", "kovsetup"))
    parser.add_argument("--isolated", action="store_true")
    ARGS = parser.parse_args()
    for name in ("printgate", "drawerhub", "kovsetup", "proto", "libdir"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    with tempfile.TemporaryDirectory() as gen:
        PB = load_protocol(ARGS.protoc, ARGS.proto, gen)
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(WritersTable)
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
