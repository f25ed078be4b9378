#!/usr/bin/env python3
"""A database server of a replicated vault for the tests, written from the wire bytes
alone (no code of the server or of its client library): it has the other server repeat
the renames that one server reflects.

  db_server_peer.py --source-port A --source-vault-id HEX --target-port B
                    --target-vault-id HEX --user U --password-file F --count N

1. Opens a control connection to the target server (B), logs in (136) and registers
   as the database server of B's vault (155); the connection stays open, so B takes
   the "already reflected" mark of requests from this host.
2. Opens a control connection to the source server (A), logs in and registers for A's
   vault; prints "registered".
3. N times: takes the next reflected command (156; keep-waiting words are skipped),
   checks its layout (int32 1, int32 5, header body version 2, int32 1, the vault id,
   the server's name as a counted UTF-16LE text), prints
     "record op=OP flags=HEX file=ID type=T vault=NAME name=NEWNAME server=NAME",
   sends the header to B as its request (a new transfer GUID, every other byte as
   received) and prints "forwarded WORD" with B's status word (hexadecimal); then
   returns the reply (157): int32 0 when B answered 0, else B's word, so that A keeps
   a command B did not carry out.
Exits 0 after N commands, 1 on a failure (printed).
"""
import argparse
import os
import socket
import struct
import sys
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "transfer"))
from control_peer import Control, record  # noqa: E402
from wire_client import Failure, plain_frame, read_word, recv_exact  # noqa: E402

WAIT_WORD = 0x80040426
OP_LOGIN, OP_REGISTER, OP_TAKE, OP_RETURN = 136, 155, 156, 157


def result_and_reply(c):
    while True:
        word = c.word()
        if word != WAIT_WORD:
            break
    if word >= 0x80000000:
        raise Failure("control command answered 0x%08X" % word)
    return c.reply()


def command(c, code, args=b"", login=None):
    c.header(code)
    accepted = c.word()
    if accepted != 0:
        raise Failure("control command %d refused: 0x%08X" % (code, accepted))
    c.blob(args)
    if login is not None:
        c.send(record(login))
    return result_and_reply(c)


def open_registered(port, vault_id, login):
    c = Control(port)
    if c.first != 0 or c.second != 0:
        raise Failure("control connection to port %d not opened" % port)
    command(c, OP_LOGIN, login=login)
    command(c, OP_REGISTER, bytes.fromhex(vault_id))
    return c


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise Failure("record cut off at %d" % self.at)
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]

    def text(self):
        n = self.i32()
        if n < 0 or n % 2:
            raise Failure("bad text length %d" % n)
        return self.take(n).decode("utf-16-le")


def parse(data):
    r = Reader(data)
    if (r.i32(), r.i32()) != (1, 5):
        raise Failure("record does not begin with 1, 5")
    start = r.at
    if r.i32() != 2:
        raise Failure("header body version not 2")
    r.take(16)
    op, flags, archive_type, file_id, revision, uid, steps, fix, size, date = struct.unpack(
        "<iiiiiqiBqd", r.take(49))
    vault, name = r.text(), r.text()
    r.i32()
    r.text(), r.text(), r.text()
    r.i32(), r.i32()
    body = data[start:r.at]
    if r.i32() != 1:
        raise Failure("added value not 1")
    r.take(16)
    server = r.text()
    if r.at != len(data):
        raise Failure("%d bytes after the server's name" % (len(data) - r.at))
    return {"op": op, "flags": flags, "type": archive_type, "file": file_id, "vault": vault, "name": name,
            "server": server, "body": body}


def forward(port, body):
    guid = uuid.uuid4()
    body = body[:4] + guid.bytes_le + body[20:]
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    try:
        sock.sendall(plain_frame(guid, body))
        return read_word(sock)
    finally:
        sock.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source-port", type=int, required=True)
    p.add_argument("--source-vault-id", required=True)
    p.add_argument("--target-port", type=int, required=True)
    p.add_argument("--target-vault-id", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password-file", required=True)
    p.add_argument("--count", type=int, default=1)
    args = p.parse_args()
    with open(args.password_file) as f:
        login = {"user": args.user, "password": f.read().strip()}
    try:
        target = open_registered(args.target_port, args.target_vault_id, login)
        source = open_registered(args.source_port, args.source_vault_id, login)
        print("registered", flush=True)
        for _ in range(args.count):
            rec = parse(command(source, OP_TAKE))
            print("record op=%d flags=%x file=%d type=%d vault=%s name=%s server=%s" % (
                rec["op"], rec["flags"], rec["file"], rec["type"], rec["vault"], rec["name"], rec["server"]),
                flush=True)
            word = forward(args.target_port, rec["body"])
            print("forwarded %x" % word, flush=True)
            command(source, OP_RETURN, struct.pack("<I", 0 if word == 0 else word))
        target.sock.close()
        source.sock.close()
    except (Failure, OSError) as e:
        print("failed: %s" % e, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
