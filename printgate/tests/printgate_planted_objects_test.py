"""Named objects and lock files planted under the names printgate's start
makes, through the printer protocol: one row per kind (the process list,
the handle table, the trace buffer, the table's mutex, the configuration
store's two semaphores, the lock files of the process-shared services, the
library and the store) and fault (another user's, open to others with mode
0666, of the wrong size, of the right size with bytes that are not of its
layout; a lock file's bytes are never read, so it has only the first two).

Planted before printgate's Init (the mutex, whose name holds printgate's
pid, once printgate runs), a row passes when Init, Open and Claim of
"TEST1" answer 0 and the name holds printgate's own object afterwards: its
owner's, no access for others, the size a clean start makes, not the planted
bytes. Another user's object is said to be replaced, naming it.

Then printgate runs as another user (nobody) that cannot remove what root
planted (in the sticky /dev/shm; lock files in a sticky folder): where the
start needs the object, Init answers its code with the text that names the
object and why, at once, and printgate goes on answering; the trace buffer
and its lock only cost the trace. The tables are printed.

Usage: printgate_planted_objects_test.py --printgate BIN --proto FILE --protoc BIN
"""
import itertools
import os
import subprocess
import unittest
from concurrent.futures import ThreadPoolExecutor

from gate_support import Gate, free_port, protocol_test_main, temporary_folder
from service_process import ServiceProcess, within

ARGS = None
PB = None
NOBODY = 65534
SETPRIV = "/usr/bin/setpriv"

# (kind, where its file lies, its name: {pid} is printgate's pid in 8 hex
# digits, whether the start fails without it). "shm" and "sem" lie in
# /dev/shm below the prefix, "run" in the runtime folder, "common" in the
# configuration store's folder.
KINDS = [
    ("process list", "shm", "PROC_SHMEM_000000000000000000000000_Korvane_ProcList", True),
    ("handle table", "shm", "PROC_SHMEM_000000000000000000000000_Korvane_KEL_HdlMgr", True),
    ("trace buffer", "shm", "PROC_SHMEM_TRC_LocalDebugTraceBuffer", False),
    ("table mutex", "shm", "SYNCMGR_MUTEX_00000002{pid}{pid}", True),
    ("reader count", "sem", "KELCFG_READER_CNT", True),
    ("writer wake-up", "sem", "KELCFG_WRITERLOCK", True),
    ("services lock", "run", "PROC_MTX_PROC_GLOBAL_INIT_LOCK", True),
    ("trace lock", "run", "PROC_MTX_TRACE_GLOBAL_INIT_LOCK", False),
    ("library lock", "common", "QNLIBRARY_MTX_GLOBAL_INIT_LOCK", True),
    ("store lock", "common", "KELCFG_MTX_READER_START_LOCK", True),
]
# (fault, owner, mode, size from the clean size, fill byte); None: the clean size.
FAULTS = [
    ("another user's", NOBODY, 0o600, None, 0),
    ("mode 0666", None, 0o666, None, 0),
    ("wrong size", None, 0o600, lambda clean: clean + 100, 0),
    ("garbage", None, 0o600, None, 0xFF),
]
LOCK_FILE_FAULTS = ("another user's", "mode 0666")
# printgates started side by side, each with its own folders and prefix.
WORKERS = 4
STORE_FOLDERS = {name: "" for name in ("KOV_COMMONDATA_DIR", "KOV_STORECARD_DIR", "KEL_INIT_KELPATH")}


class PlantedGate(Gate):
    """printgate on its own port with the prefix given, so that objects can
    be planted under it before it starts; as_nobody: run as user nobody."""

    def __init__(self, workdir, prefix, as_nobody=False):
        self.pb = PB
        port = free_port()
        program, args = ARGS.printgate, [str(port)]
        if as_nobody:
            program = SETPRIV
            args = ["--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", ARGS.printgate, str(port)]
        ServiceProcess.__init__(self, program, "printgate", workdir, prefix, port=port, env=STORE_FOLDERS, args=args)
        self.log_name = "printgate.log"


def object_path(workdir, prefix, where, name, pid):
    name = name.format(pid="%08x" % pid)
    if where == "shm":
        return "/dev/shm/%s.Q.%s" % (prefix, name)
    if where == "sem":
        return "/dev/shm/sem.%s.Q.%s" % (prefix, name)
    if where == "run":
        return os.path.join(workdir, "run", name)
    return os.path.join(workdir, "root", "korvane", "commondata", name)


def plant(path, owner, mode, size, fill):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(bytes([fill]) * size)
    os.chown(path, owner, owner)
    os.chmod(path, mode)


def start_and_print(gate):
    """The answers of Init, and of Open and Claim of "TEST1"."""
    init = gate.ask(cmd=PB.PrintcoreInit)
    opened = gate.ask(cmd=PB.PrintcoreOpen, strParam=["TEST1"])
    claimed = gate.ask(cmd=PB.PrintcoreClaim, instHdl=opened.instHdl, uint32Param=[1000])
    return init, opened, claimed


class PlantedObjects(unittest.TestCase):
    started = itertools.count(1)

    def prefix(self):
        return os.environ.get("KOV_TEST_IPC_LEAD", "") + "pgo%d_%d" % (os.getpid(), next(PlantedObjects.started))

    def run_printgate(self, kind, plant_row, as_nobody=False, prepare=None, said_expected=True):
        """printgate started with plant_row(path) done before its Init; its
        answers, the planted path, what it said (waited for when
        said_expected: its log may follow its answer) and whether it still
        answers."""
        _, where, name, _ = kind
        with temporary_folder() as tmp:
            prefix = self.prefix()
            os.makedirs(os.path.join(tmp, "root", "korvane", "commondata"))
            os.makedirs(os.path.join(tmp, "run"))
            if prepare:
                prepare(tmp)
            pid_named = "{pid}" in name
            path = None
            if not pid_named:
                path = object_path(tmp, prefix, where, name, 0)
                plant_row(path)
            gate = PlantedGate(tmp, prefix, as_nobody)
            try:
                if pid_named:
                    # setpriv runs printgate in its own process: the pid is printgate's.
                    path = object_path(tmp, prefix, where, name, gate.proc.pid)
                    plant_row(path)
                answers = start_and_print(gate)
                said = within(5, gate.console, lambda text: path + " refused: " in text)[0] if said_expected \
                    else gate.console()
                later = gate.ask(cmd=PB.PrintcoreConfigValueSet, strParam=["./planted/", "key", "value"])
                st = os.lstat(path) if os.path.lexists(path) else None
                head = b""
                if st is not None:
                    with open(path, "rb") as f:
                        head = f.read(16)
                return answers, path, said, st, head, later is not None and gate.proc.poll() is None
            finally:
                gate.close()

    def clean_sizes(self):
        """The size of each kind's object after a start with nothing planted."""
        with temporary_folder() as tmp:
            prefix = self.prefix()
            gate = PlantedGate(tmp, prefix)
            try:
                answers = start_and_print(gate)
                self.assertEqual([a.errorCode for a in answers], [0, 0, 0], gate.console())
                sizes = {}
                for kind, where, name, _ in KINDS:
                    path = object_path(tmp, prefix, where, name, gate.proc.pid)
                    self.assertTrue(os.path.exists(path), "a clean start made no %s (%s)" % (kind, path))
                    sizes[kind] = os.lstat(path).st_size
                return sizes
            finally:
                gate.close()

    def test_every_planted_object_is_replaced_by_printgates_own(self):
        sizes = self.clean_sizes()
        rows = []
        for kind in KINDS:
            label, where, _, _ = kind
            for fault, owner, mode, size_of, fill in FAULTS:
                if where in ("run", "common") and fault not in LOCK_FILE_FAULTS:
                    continue
                if owner is not None and os.geteuid() != 0:
                    print("skipped: %s, %s: planting another user's object needs root" % (label, fault))
                    continue
                size = size_of(sizes[label]) if size_of else sizes[label]
                rows.append((kind, fault, os.geteuid() if owner is None else owner, mode, size, fill))

        def run_row(row):
            kind, _, owner, mode, size, fill = row
            return self.run_printgate(kind, lambda path: plant(path, owner, mode, size, fill),
                                      said_expected=owner != os.geteuid())

        with ThreadPoolExecutor(WORKERS) as pool:
            results = list(pool.map(run_row, rows))
        table = []
        for (kind, fault, owner, _, size, fill), result in zip(rows, results):
            label = kind[0]
            (init, opened, claimed), path, said, st, head, serving = result
            with self.subTest(kind=label, fault=fault):
                own = st is not None and st.st_uid == os.geteuid() and st.st_mode & 0o077 == 0 and \
                    st.st_size == sizes[label] and (size == 0 or head != bytes([fill]) * min(16, size))
                table.append((label, fault, init.errorCode, opened.errorCode, claimed.errorCode, own,
                              "replaced" if path + " refused: " in said else "-"))
                self.assertEqual((init.errorCode, init.errorText), (0, ""), said)
                self.assertEqual(opened.errorCode, 0, said)
                self.assertEqual(claimed.errorCode, 0, said)
                self.assertTrue(own, "%s is not printgate's own: %s" % (path, st))
                if owner != os.geteuid():
                    self.assertIn(path + " refused: another user's object: replaced", said,
                                  "the replacement is not said")
                self.assertTrue(serving)
        print("\nplanted object    fault           Init  Open  Claim  own after  said")
        for row in table:
            print("%-17s %-15s %4d  %4d  %5d  %-9s  %s" % row)

    def test_what_another_user_cannot_remove_is_refused_by_name_at_once(self):
        if os.geteuid() != 0:
            self.skipTest("planting another user's object needs root")

        def prepare(tmp, where):
            subprocess.run(["chmod", "-R", "a+rwx", tmp], check=True)
            if where == "run":
                os.chmod(os.path.join(tmp, "run"), 0o1777)
            elif where == "common":
                os.chmod(os.path.join(tmp, "root", "korvane", "commondata"), 0o1777)

        def run_row(kind):
            return self.run_printgate(kind, lambda path: plant(path, 0, 0o600, 32 if "/sem." in path else 4096, 0),
                                      True, lambda tmp: prepare(tmp, kind[1]))

        with ThreadPoolExecutor(WORKERS) as pool:
            results = list(pool.map(run_row, KINDS))
        table = []
        for (label, _, _, needed), result in zip(KINDS, results):
            (init, opened, claimed), path, said, st, _, serving = result
            with self.subTest(kind=label):
                refusal = path + " refused: another user's object, and this user cannot remove it " \
                                 "(Operation not permitted)"
                table.append((label, init.errorCode, init.errorText == refusal, opened.errorCode,
                              refusal in said, serving))
                self.assertIn(refusal, said, "the refusal is not said")
                self.assertIsNotNone(st, "root's object was removed")
                self.assertEqual(st.st_uid, 0)
                self.assertTrue(serving, "printgate stopped answering")
                if needed:
                    self.assertNotEqual(init.errorCode, 0)
                    self.assertEqual(init.errorText, refusal)
                else:
                    self.assertEqual((init.errorCode, opened.errorCode, claimed.errorCode), (0, 0, 0), said)
        print("\nroot's object     Init    Init's text names it  Open  said  serving")
        for label, code, named, opened, said, serving in table:
            print("%-17s %6d  %-20s  %4d  %-5s %s" % (label, code, named, opened, said, serving))


if __name__ == "__main__":
    protocol_test_main({"planted_objects": PlantedObjects}, globals())
