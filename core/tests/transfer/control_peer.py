#!/usr/bin/env python3
"""A peer of the server's control connection in the current scheme, written from the
wire bytes alone (no code of the server or of its client library).

Reads a JSON program from the file named after the port, else from standard input: a
list of steps, each one of
  {"cmd": CODE, "args": HEX, ["login": {"user": U, "password": P, "domain": D}],
   ["skip_args": true], ["answers": [WORD, ...]], ["declare": N], ["send": M, "hold": true],
   ["leave": true], ["words": [[N, WORD], ...]], ["signal_file": PATH]}
  {"expect_closed": true}
"declare" makes the argument N bytes long (HEX, then zeros); "send" and "hold" send
only the first M bytes of its encrypted message, print "held", wait for SIGUSR1 and
then send the rest; "leave" closes the connection once the step's command and
arguments are sent and prints "left". Prints one line per step:
  opening:  "open FIRST SECOND"
  command:  "CODE ACCEPTED [RESULT [REPLYHEX]]" (words in hexadecimal), with the words
            read before the result ("extra=W,W") when the step asks for them with
            "extra": N, or "progress=..." and "record=HEX" for an analysis;
  closed:   "closed" or "open-still"; a step during which the server closes the
            connection prints "closed" and ends the program.
A command whose accepted word is not 0 sends nothing more (unless "send_anyway").
A check or repair (161-166) prints "CODE ACCEPTED FIRST", then one line per status
record, "rec DONE/TOTAL STATUS TEXT" (line feeds of the text as "\\n"), until the
record with status 1, then "end RESULT [REPLYHEX]" and, when a word was sent,
"cancel_ms=M" (from the first word sent to the last record); "words" sends each WORD
once N records have been read, and touches "signal_file" after sending them.
"""
import json
import os
import signal
import socket
import struct
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wire_client import Aes, Failure, header_body, key_exchange, plain_frame, recv_exact  # noqa: E402

OP_SC_OPEN, OP_SC_ANALYZE = 116, 135
OP_CHECKS = range(161, 167)
RECORD_MARKER = 0x40400
LOGIN_CODES = (136, 159)
PROGRESS_WORD = 0x40400
WAIT_WORD = 0x80040426


class Control:
    def __init__(self, port):
        # Long enough for a step that the server holds while other peers run their own
        # conversations on a loaded machine (each a key exchange in Python); a test's
        # own bound ends a server that never answers.
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=180)
        guid = uuid.uuid4()
        self.sock.sendall(plain_frame(guid, header_body(guid, OP_SC_OPEN, 0, 0, 0, 0, "", "")))
        (self.first,) = struct.unpack("<I", recv_exact(self.sock, 4))
        self.second = None
        if self.first == 0:
            self.aes = key_exchange(self.sock)
            self.second = self.word()

    def send(self, data):
        if data:
            self.sock.sendall(self.aes.seal(data))

    def recv(self, n):
        if n == 0:
            return b""
        raw = recv_exact(self.sock, Aes.sealed_size(n))
        try:
            return self.aes.open(raw)
        except ValueError:
            raise Failure("a message of %d bytes expected; got %s" % (n, self.aes.open_raw(raw).hex()))

    def word(self):
        return struct.unpack("<I", self.recv(4))[0]

    def header(self, code):
        guid = uuid.uuid4()
        body = header_body(guid, code, 0, 0, 0, 0, "", "")
        for part in (guid.bytes_le, struct.pack("<i", -1), struct.pack("<i", len(body)), body):
            self.send(part)

    def blob(self, data):
        self.send(struct.pack("<i", len(data)))
        self.send(data)

    def held_blob(self, head, size, hold_after):
        """An argument of `size` bytes (`head`, then zeros), one message: its first
        `hold_after` sealed bytes, "held", and the rest after SIGUSR1. Sealed and sent
        piece by piece, so that what comes before the hold costs the peer as little as
        those bytes (a large argument made and sealed whole first took a loaded machine
        a minute)."""
        self.send(struct.pack("<i", size))
        if size == 0:
            return
        sealing = self.aes.sealing()
        zeros = bytes(1 << 20)
        sent = 0
        held = False

        def put(out):
            nonlocal sent, held
            if not held and sent + len(out) >= hold_after:
                self.sock.sendall(out[:hold_after - sent])
                print("held", flush=True)
                signal.sigwait({signal.SIGUSR1})
                out = out[hold_after - sent:]
                held = True
            self.sock.sendall(out)
            sent += len(out)

        put(sealing.update(head))
        left = size - len(head)
        while left > 0:
            n = min(left, len(zeros))
            put(sealing.update(zeros[:n]))
            left -= n
        put(sealing.finish())
        if not held:
            print("held", flush=True)
            signal.sigwait({signal.SIGUSR1})

    def reply(self):
        (n,) = struct.unpack("<i", self.recv(4))
        return self.recv(n)


def record(login):
    rec = bytearray(1552)
    for offset, chars, key in ((0, 257, "user"), (514, 128, "password"), (770, 257, "domain")):
        text = login.get(key, "").encode("utf-16-le")[: (chars - 1) * 2]
        rec[offset:offset + len(text)] = text
    return bytes(rec)


def run_step(c, step):
    if step.get("expect_closed"):
        c.sock.settimeout(5)
        try:
            return "closed" if c.sock.recv(1) == b"" else "open-still"
        except OSError:
            return "closed"
    code = step["cmd"]
    c.header(code)
    accepted = c.word()
    out = ["%d" % code, "%x" % accepted]
    if accepted != 0 and not step.get("send_anyway"):
        return " ".join(out)
    if not step.get("skip_args"):
        args = bytes.fromhex(step.get("args", ""))
        size = max(len(args), step.get("declare", 0))
        if step.get("hold"):
            c.held_blob(args, size, step["send"])
        else:
            c.blob(args + bytes(size - len(args)))
    if step.get("leave"):
        c.sock.close()
        return "left"
    if code in LOGIN_CODES:
        c.send(record(step.get("login", {})))
    extra = [c.word() for _ in range(step.get("extra", 0))]
    if extra:
        out.append("extra=" + ",".join("%x" % w for w in extra))
    if code in OP_CHECKS and accepted == 0:
        return check_records(c, step, out)
    if code == OP_SC_ANALYZE and accepted == 0:
        first = c.word()
        if first != 0:
            return " ".join(out + ["%x" % first])
        progress = []
        w = c.word()
        while w == PROGRESS_WORD:
            progress.append("%d/%d" % struct.unpack("<ii", c.recv(8)))
            w = c.word()
        out.append("progress=" + ",".join(progress))
        out.append("%x" % w)
        if w != 0:
            return " ".join(out)
        out.append("record=" + c.recv(20).hex())
        answers = step.get("answers", [0x80040226])
        for a in answers:
            c.send(struct.pack("<I", a & 0xFFFFFFFF))
        if answers[-1] == 0:
            out.append("%x" % c.word())
            progress = []
            w = c.word()
            while w == PROGRESS_WORD:
                progress.append("%d/%d" % struct.unpack("<ii", c.recv(8)))
                w = c.word()
            out.append("repair=" + ",".join(progress))
            out.append("%x" % w)
            out.append("record=" + c.recv(20).hex())
    result = c.word()
    out.append("%x" % result)
    if result < 0x80000000:
        out.append(c.reply().hex() or "-")
    return " ".join(out)


def check_records(c, step, out):
    first = c.word()
    out.append("%x" % first)
    if first != 0:
        return " ".join(out)
    if c.reply():
        raise Failure("the early answer of a check carries bytes")
    lines = [" ".join(out)]
    words = step.get("words", [])
    records = 0
    sent_at = None
    while True:
        marker = c.word()
        if marker != RECORD_MARKER:
            raise Failure("record marker %x" % marker)
        done, total, n = struct.unpack("<iii", c.recv(12))
        text = c.recv(n).decode("utf-16-le")
        status = c.word()
        records += 1
        lines.append("rec %d/%d %x %s" % (done, total, status, text.replace("\n", "\\n")))
        due = [w for after, w in words if after == records]
        for w in due:
            c.send(struct.pack("<I", w & 0xFFFFFFFF))
            if sent_at is None:
                sent_at = time.monotonic()
        if due and step.get("signal_file"):
            open(step["signal_file"], "w").close()
        if status == 1:
            break
    result = c.word()
    end = ["end", "%x" % result]
    if result < 0x80000000:
        end.append(c.reply().hex() or "-")
    lines.append(" ".join(end))
    if sent_at is not None:
        lines.append("cancel_ms=%d" % int((time.monotonic() - sent_at) * 1000))
    return "\n".join(lines)


def main():
    port = int(sys.argv[1])
    # A held step waits for the signal; blocked from the start, it is not lost when it
    # comes early.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    if len(sys.argv) > 2:
        with open(sys.argv[2]) as f:
            program = json.load(f)
    else:
        program = json.load(sys.stdin)
    c = Control(port)
    print("open %x %s" % (c.first, "-" if c.second is None else "%x" % c.second))
    if c.first != 0:
        return
    for step in program:
        try:
            print(run_step(c, step), flush=True)
        except (Failure, OSError) as e:
            print("closed", flush=True)
            if os.environ.get("CONTROL_PEER_DEBUG"):
                print(e, flush=True)
            return


if __name__ == "__main__":
    main()
