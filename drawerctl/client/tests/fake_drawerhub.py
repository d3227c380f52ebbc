"""A scripted stand-in for drawerhub, driven by a test through its stdin.

It binds a ROUTER socket on a free loopback port, prints "PORT <n>", and for
every request prints "REQ <hex bytes>" and then does the first queued action
(or the automatic reply of the request's command, or "50 00"):
  REP <hex>        reply with these bytes (empty: an empty reply)
  SILENT           never reply to that request
  CLOSE            close the socket and end at once
  AUTO <cmd> <hex> from now on, reply to command <cmd> with these bytes
  QUIT             end now (so does the end of stdin)
"""
import os
import select
import sys

import zmq


def hexs(data):
    return " ".join("%02X" % b for b in data)


def main():
    ctx = zmq.Context()
    sock = ctx.socket(zmq.ROUTER)
    sock.setsockopt(zmq.LINGER, 0)
    port = sock.bind_to_random_port("tcp://127.0.0.1")
    print("PORT %d" % port, flush=True)
    stdin_fd = sys.stdin.fileno()
    queue, auto, pending = [], {}, [b""]

    def take_commands(block):
        while True:
            ready = select.select([stdin_fd], [], [], None if block else 0)[0]
            if not ready:
                return True
            data = os.read(stdin_fd, 65536)
            if not data:
                return False
            pending[0] += data
            while b"\n" in pending[0]:
                line, pending[0] = pending[0].split(b"\n", 1)
                words = line.decode().split(None, 2)
                if not words:
                    continue
                if words[0] == "QUIT":
                    return False
                if words[0] == "AUTO":
                    auto[int(words[1])] = bytes.fromhex(words[2] if len(words) > 2 else "")
                else:
                    queue.append((words[0], bytes.fromhex(" ".join(words[1:]))))
            if block:
                return True

    poller = zmq.Poller()
    poller.register(sock, zmq.POLLIN)
    poller.register(stdin_fd, zmq.POLLIN)
    running = True
    while running:
        events = dict(poller.poll())
        if stdin_fd in events and not take_commands(False):
            break
        if sock not in events:
            continue
        frames = sock.recv_multipart()
        # Commands written before the request was sent are read first.
        if not take_commands(False):
            break
        ident, body = frames[0], frames[-1]
        print("REQ " + hexs(body), flush=True)
        cmd = body[1] if len(body) >= 2 and body[0] == 0x08 else 0
        if queue:
            action, data = queue.pop(0)
        elif cmd in auto:
            action, data = "REP", auto[cmd]
        else:
            action, data = "REP", bytes([0x50, 0x00])
        if action == "REP":
            sock.send_multipart([ident, b"", data])
        elif action == "CLOSE":
            running = False
    sock.close(0)
    ctx.term()


if __name__ == "__main__":
    main()
