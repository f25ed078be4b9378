#!/usr/bin/env python3
"""A peer of the server's user requests in the current scheme, written from the wire
bytes alone (no code of the server or of its client library).

  login_peer.py PORT OP VAULT < program.json

The program is one JSON object:
  {"exchange": true,               run the key exchange after the first status word
   "texts": ["a", ...],            data blobs sent first, each one automation text
   "record": {"user": U, "password": P, "domain": D, "sqlpassword": S, "usertype": N}
                                   the login record (omitted: none is sent)
   "expect": ["word", "record", "blob", "list", ...]}
and one line is printed per expected unit:
  word    "word W" (hexadecimal, plain on the control socket)
  record  "record RESULT USERTYPE USER" (the server's record, encrypted)
  sqlrecord  "sqlrecord RESULT SQLUSER SQLPASSWORD PASSWORD" (the server's record: its
          result, the SQL login it holds and the caller's password it still holds; "-"
          for an empty text)
  blob    "blob HEX" (an encrypted data blob: count, then the bytes)
  list    "list NAME,NAME" (encrypted list entries up to a count of 0)
then "end" when the server closed the connection, or "open" when it did not within 2 s.
"""
import json
import os
import socket
import struct
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wire_client import Aes, Failure, key_exchange, plain_frame, recv_exact, text  # noqa: E402


def header(op, vault):
    guid = uuid.uuid4()
    body = struct.pack("<i", 2) + guid.bytes_le
    body += struct.pack("<iiiiiqibqd", op, 2, 0, 0, 0, 0, 0, 0, 0, 0.0)
    body += text(vault) + text("") + struct.pack("<i", 0) + text("") + text("") + text("") + struct.pack("<ii", 0, 0)
    return plain_frame(guid, body)


def record(spec):
    rec = bytearray(1552)
    for offset, chars, key in ((0, 257, "user"), (514, 128, "password"), (770, 257, "domain"),
                               (1284, 128, "sqlpassword")):
        data = spec.get(key, "").encode("utf-16-le")[: (chars - 1) * 2]
        rec[offset:offset + len(data)] = data
    struct.pack_into("<iii", rec, 1540, spec.get("connecttype", 0), 0, spec.get("usertype", 0))
    return bytes(rec)


def main():
    port, op, vault = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    program = json.load(sys.stdin)
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.sendall(header(op, vault))
    (first,) = struct.unpack("<I", recv_exact(c, 4))
    print("word %x" % first)
    aes = None
    if program.get("exchange", True) and first == 0:
        aes = key_exchange(c)

    def send(data):
        c.sendall(aes.seal(data))

    def recv(n):
        return aes.open(recv_exact(c, Aes.sealed_size(n))) if n else b""

    for t in program.get("texts", []):
        data = text(t)
        send(struct.pack("<i", len(data)))
        send(data)
    if "record" in program:
        send(record(program["record"]))
    try:
        for unit in program.get("expect", []):
            if unit == "word":
                print("word %x" % struct.unpack("<I", recv_exact(c, 4))[0])
            elif unit == "record":
                r = recv(1552)
                res, utype = struct.unpack_from("<ii", r, 1544)
                user = r[0:514].decode("utf-16-le").split("\0")[0]
                print("record %x %d %s" % (res & 0xFFFFFFFF, utype, user or "-"))
            elif unit == "sqlrecord":
                r = recv(1552)
                (res,) = struct.unpack_from("<i", r, 1544)

                def field(offset, chars):
                    return r[offset:offset + 2 * chars].decode("utf-16-le").split("\0")[0] or "-"

                print("sqlrecord %x %s %s %s" % (res & 0xFFFFFFFF, field(770, 257), field(1284, 128), field(514, 128)))
            elif unit == "blob":
                (n,) = struct.unpack("<i", recv(4))
                print("blob %s" % (recv(n).hex() or "-"))
            elif unit == "list":
                names = []
                while True:
                    (n,) = struct.unpack("<i", recv(4))
                    if n == 0:
                        break
                    names.append(recv(n).decode("utf-16-le").rstrip("\0"))
                print("list %s" % (",".join(names) or "-"))
    except Failure as e:
        print("failed %s" % e)
    c.settimeout(2)
    try:
        print("end" if c.recv(1) == b"" else "open")
    except socket.timeout:
        print("open")
    except OSError:
        print("end")


if __name__ == "__main__":
    main()
