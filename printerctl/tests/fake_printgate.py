#!/usr/bin/python3
"""A recording fake of printgate for the printerctl tests.

A ZeroMQ ROUTER socket (so each request's identity is seen) answers the
printer protocol with replies taken from a JSON configuration, and records
every request. Settings come from the environment, so the fake also runs
when the service object starts it as "printgate <port>":

  FAKE_PRINTGATE_PROTO    the schema uposprinter.proto
  FAKE_PRINTGATE_PROTOC   the protoc program
  FAKE_PRINTGATE_RECORD   file that receives one line per request and reply:
                            Q <identity hex> <monotonic ns> <request hex>
                            A <monotonic ns>
  FAKE_PRINTGATE_CONFIG   JSON file, read again whenever its text changes:
                            {"replies": {"<cmd>": [reply, ...]},  # in turn, the last repeats
                             "silent": [cmd, ...],                # never answered
                             "delay_ms": 0,                       # before every reply
                             "delay_ms_for": {"<cmd>": ms},       # before the replies of one command
                             "exit_on_exit": true}
                          a reply: {"errorCode": 0, "errorText": "", "instHdl": 1,
                            "boolParam": [...], "uint32Param": [...], "int32Param": [...],
                            "uint64Param": [...], "strParam": [...]} or {"raw": "<hex>"}
                          without a reply of its own, ServedRoot (46) answers the
                          root (KOV_ROOT canonical) and prefix (KOV_IPC_PREFIX) the
                          fake runs with, as printgate does
  FAKE_PRINTGATE_STARTS   file that receives "start <pid> <port>" at start
  FAKE_PRINTGATE_LIFETIME seconds before the fake ends on its own (default 120)
  FAKE_PRINTGATE_WORKDIR  folder for the generated protocol code (default: the temporary folder)

The port is the single argument (default 5560); it binds 127.0.0.1 only.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import zmq


def load_proto():
    # below the test's own folder when it names one, so nothing is left behind
    out = tempfile.mkdtemp(prefix="fakepg", dir=os.environ.get("FAKE_PRINTGATE_WORKDIR"))
    proto = os.environ["FAKE_PRINTGATE_PROTO"]
    subprocess.run([os.environ["FAKE_PRINTGATE_PROTOC"], "--python_out=" + out, "-I", os.path.dirname(proto), proto],
                   check=True)
    sys.path.insert(0, out)
    import uposprinter_pb2  # noqa: E402
    return uposprinter_pb2


DEFAULTS = {
    5: {"errorCode": 0, "errorText": "printer open:TEST1", "instHdl": 1},
    6: {"errorCode": 0, "errorText": "", "instHdl": 20},
    10: {"errorCode": 0, "errorText": "", "boolParam": [False, False]},
    11: {"errorCode": 0, "errorText": "", "boolParam": [False]},
    13: {"errorCode": 0, "errorText": "", "boolParam": [False]},
    16: {"errorCode": 0, "errorText": "", "int32Param": [0]},
    17: {"errorCode": 0, "errorText": "", "boolParam": [True]},
    19: {"errorCode": 0, "errorText": "", "int32Param": [0]},
    20: {"errorCode": 0, "errorText": "", "boolParam": [True]},
    21: {"errorCode": 0, "errorText": "", "uint32Param": [0]},
    22: {"errorCode": 0, "errorText": "", "uint32Param": [0], "strParam": ["kel:1.0,engine:2.0"]},
    27: {"errorCode": 0, "errorText": "", "boolParam": [True]},
    29: {"errorCode": 0, "errorText": "", "uint32Param": [2]},
    35: {"errorCode": 0, "errorText": "", "boolParam": [True]},
    39: {"errorCode": 0, "errorText": "", "boolParam": [True]},
    40: {"errorCode": 0, "uint64Param": [1000]},
    41: {"errorCode": 0, "uint64Param": [1000000000]},
    47: {"errorCode": 0, "errorText": "", "boolParam": [False]},
}
NO_TEXT = {0, 1, 2, 3, 4, 25, 40, 41}
SERVED_ROOT = 46  # answered with the root and prefix of the fake's environment


class Config:
    def __init__(self, path):
        self.path = path
        self.text = None
        self.data = {}
        self.turns = {}

    def refresh(self):
        if not self.path:
            return
        try:
            with open(self.path) as f:
                text = f.read()
        except FileNotFoundError:
            return
        if text != self.text:
            self.data = json.loads(text)
            self.text = text
            self.turns = {}

    def reply_for(self, cmd):
        listed = self.data.get("replies", {}).get(str(cmd))
        if listed:
            turn = self.turns.get(cmd, 0)
            self.turns[cmd] = turn + 1
            return listed[min(turn, len(listed) - 1)]
        if cmd == SERVED_ROOT:
            return served_root()
        if cmd in DEFAULTS:
            return DEFAULTS[cmd]
        return {"errorCode": 0} if cmd in NO_TEXT else {"errorCode": 0, "errorText": ""}


def served_root():
    """The root and prefix of the environment the fake runs in, as printgate
    answers its own: the root canonical when it exists."""
    root = os.environ.get("KOV_ROOT") or "/var/lib/kov"
    if len(root) > 1:
        root = root.rstrip("/") or "/"
    if os.path.exists(root):
        root = os.path.realpath(root)
    prefix = os.environ.get("KOV_IPC_PREFIX", "")
    if not re.fullmatch(r"[A-Za-z0-9_-]{1,64}", prefix):
        prefix = "kov"
    return {"errorCode": 0, "errorText": "", "strParam": [root, prefix]}


def build(pb, spec):
    if "raw" in spec:
        return bytes.fromhex(spec["raw"])
    reply = pb.Params()
    for name in ("errorCode", "errorText", "instHdl"):
        if name in spec:
            setattr(reply, name, spec[name])
    for name in ("boolParam", "uint32Param", "int32Param", "uint64Param", "strParam"):
        if name in spec:
            getattr(reply, name).extend(spec[name])
    return reply.SerializeToString()


def main():
    port = sys.argv[1] if len(sys.argv) == 2 else "5560"
    pb = load_proto()
    config = Config(os.environ.get("FAKE_PRINTGATE_CONFIG"))
    record = open(os.environ["FAKE_PRINTGATE_RECORD"], "a")
    starts = os.environ.get("FAKE_PRINTGATE_STARTS")
    if starts:
        with open(starts, "a") as f:
            f.write("start %d %s\n" % (os.getpid(), port))
    end = time.monotonic() + float(os.environ.get("FAKE_PRINTGATE_LIFETIME", "120"))

    ctx = zmq.Context()
    sock = ctx.socket(zmq.ROUTER)
    sock.setsockopt(zmq.LINGER, 0)
    sock.bind("tcp://127.0.0.1:" + port)
    while time.monotonic() < end:
        if not sock.poll(100):
            continue
        frames = sock.recv_multipart()
        identity, body = frames[0], frames[-1]
        request = pb.Params()
        request.ParseFromString(body)
        cmd = request.cmd if request.HasField("cmd") else 0
        record.write("Q %s %d %s\n" % (identity.hex(), time.monotonic_ns(), body.hex()))
        record.flush()
        config.refresh()
        if cmd in config.data.get("silent", []):
            continue
        delay = config.data.get("delay_ms_for", {}).get(str(cmd), config.data.get("delay_ms", 0))
        if delay:
            time.sleep(delay / 1000.0)
        # The answer is recorded before it leaves, so a client that has its
        # reply always finds the line.
        reply = build(pb, config.reply_for(cmd))
        record.write("A %d\n" % time.monotonic_ns())
        record.flush()
        sock.send_multipart([identity, b"", reply])
        if cmd == 4 and config.data.get("exit_on_exit", True):
            break
    sock.close(0)
    ctx.term()


if __name__ == "__main__":
    main()
