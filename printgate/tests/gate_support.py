"""What the Python tests of printgate share: the protocol module generated
from uposprinter.proto, a printgate process on a free port with folders and
an IPC prefix of its own (a service process of platform/reqserver/testing),
the test case base of one such printgate, the font substitutes, barcode
decoding of printed bitmaps with ZXingReader and zbarimg, and the named
objects left under a prefix."""
import argparse
import importlib
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "reqserver",
                                "testing"))
import service_process  # noqa: E402
from service_process import TIMEOUT_MS  # noqa: E402


def load_protocol(protoc, proto, into):
    """The module protoc generates from proto, written into the folder into."""
    proto_dir, proto_file = os.path.split(os.path.abspath(proto))
    subprocess.run([protoc, "--python_out=" + into, "-I", proto_dir, proto_file], check=True,
                   stderr=subprocess.DEVNULL)
    sys.path.insert(0, into)
    return importlib.import_module("uposprinter_pb2")


def free_port():
    """PRINTGATE_TEST_PORT when set, else a free loopback port."""
    fixed = os.environ.get("PRINTGATE_TEST_PORT")
    if fixed:
        return int(fixed)
    return service_process.free_port()


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


class Gate(service_process.ServiceProcess):
    """One printgate process on its own port, with its own folders."""

    started = 0

    def __init__(self, printgate, pb, workdir, port=None, extra_env=None, args=None, timeout_ms=TIMEOUT_MS):
        self.pb = pb
        prefix = test_ipc_prefix("pgw%d_%d" % (os.getpid(), Gate.started + 1))
        super().__init__(printgate, "printgate", workdir, prefix, port=port or free_port(), env=extra_env,
                         args=args, timeout_ms=timeout_ms)

    def call(self, **fields):
        return self.raw(self.pb.Params(**fields).SerializeToString())

    def parse(self, data):
        reply = self.pb.Params()
        reply.ParseFromString(data)
        return reply

    def ask(self, **fields):
        """The parsed reply of one request."""
        return self.parse(self.call(**fields))

    def close(self):
        super().close()
        remove_named_semaphores(self.prefix)


class GateCase(unittest.TestCase):
    """A test with one printgate: setUp makes self.tmp (a temporary folder)
    and self.gate in it; tearDown closes both."""

    def tearDown(self):
        self.gate.close()
        self.tmp.cleanup()

    def ok(self, step, **fields):
        """The reply of one request, which must answer 0."""
        return expect_ok(self, self.gate, step, **fields)


FONT_SUBSTITUTES = [
    ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "simsunbm.ttf"),
    ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "arialunibm.ttf"),
    ("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", "andalmorbm.ttf"),
    ("/usr/share/fonts/truetype/tlwg/Garuda.ttf", "fallback/10-garuda.ttf"),
    ("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", "fallback/20-wqy-zenhei.ttc"),
]


def expect_ok(case, gate, step, **fields):
    """The reply of one request, which case asserts to have succeeded."""
    reply = gate.ask(**fields)
    case.assertEqual(reply.errorCode, 0, "%s: %d %s\n%s" % (step, reply.errorCode, reply.errorText, gate.console()))
    return reply


def place_fonts(folder):
    """The built-in TrueType families and the fallback faces, as links, and
    the folder for the bitmap fonts the engine makes of them."""
    os.makedirs(os.path.join(folder, "fallback"), exist_ok=True)
    os.makedirs(os.path.join(folder, "fontcache"), exist_ok=True)
    for source, name in FONT_SUBSTITUTES:
        link = os.path.join(folder, name)
        if not os.path.lexists(link):
            os.symlink(source, link)


def bitmaps(folder):
    """The .bmp files of a folder, sorted."""
    if not os.path.isdir(folder):
        return []
    return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".bmp"))


def zxing_symbols(path):
    """[(format, text)] of the symbols ZXingReader finds in the image."""
    out = subprocess.run(["ZXingReader", "-1", path], capture_output=True, text=True, timeout=120).stdout
    found = []
    for line in out.splitlines():
        # "<file> <format> "<text>"" or "<file> None"
        rest = line[len(path):].strip() if line.startswith(path) else line.strip()
        if rest == "None" or " " not in rest:
            continue
        fmt, text = rest.split(" ", 1)
        if text.startswith('"') and text.endswith('"'):
            text = text[1:-1]
        found.append((fmt, text))
    return found


def zbar_symbols(path):
    """The texts zbarimg finds in the image (empty when none)."""
    out = subprocess.run(["zbarimg", "-q", "--raw", "--nodbus", path], capture_output=True, text=True,
                         timeout=120).stdout
    return [line for line in out.splitlines() if line]


def image_size(path):
    from PIL import Image
    with Image.open(path) as im:
        return im.size


def write_box_png(path, width, height):
    """A black box of width x height dots inside a white margin of 10."""
    from PIL import Image, ImageDraw
    im = Image.new("L", (width + 20, height + 20), 255)
    ImageDraw.Draw(im).rectangle((10, 10, width + 9, height + 9), fill=0)
    im.save(path)


def named_objects(prefix):
    """Shared-memory objects under the prefix (named semaphores not counted:
    the configuration store keeps its two for every later process)."""
    return sorted(n for n in os.listdir("/dev/shm") if n.startswith(prefix + "."))


# Every named object of a prefix goes, the semaphores with the rest.
remove_named_semaphores = service_process.remove_ipc_objects
test_ipc_prefix = service_process.test_ipc_prefix


def temporary_folder():
    return tempfile.TemporaryDirectory(prefix="printgate-test-")


def protocol_test_main(cases, module_globals):
    """The command line of the Python protocol tests: --printgate BIN
    --proto FILE [--protoc BIN] (and --case NAME when cases holds several
    test classes). Sets ARGS and PB in the test module and runs the case."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--printgate", required=True)
    parser.add_argument("--proto", required=True)
    parser.add_argument("--protoc", default="protoc")
    if len(cases) > 1:
        parser.add_argument("--case", required=True, choices=sorted(cases))
    args = parser.parse_args()
    case = cases[args.case] if len(cases) > 1 else next(iter(cases.values()))
    module_globals["ARGS"] = args
    with tempfile.TemporaryDirectory() as gen:
        module_globals["PB"] = load_protocol(args.protoc, args.proto, gen)
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
