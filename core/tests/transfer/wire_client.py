#!/usr/bin/env python3
"""A client of the server's file conversations in the current scheme, written from the
wire bytes alone (no code of the server or of its client library): Op_AddFile and
Op_GetFile of documents (archive type 0) with the encrypted header re-send, the key
exchange on the control and the data socket, data pieces and the SHA-1 digest.

  wire_client.py --port P add --vault V --file-id N --file PATH
  wire_client.py --port P get --vault V --file-id N --revision R --uid U --out PATH

Exit status 0 on success; otherwise the failure is printed (with the server's word).
"""
import argparse
import hashlib
import os
import socket
import struct
import sys
import uuid

from cryptography.hazmat.primitives import padding as sympadding
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

WAIT_WORD = 0x80040426
PIECE = 1 << 20
OP_ADD_FILE, OP_DATA, OP_GET_FILE = 0, 6, 12
RSA_MAGIC, KEY_DATA_MAGIC = 0x31415352, 0x4D42444B


class Failure(Exception):
    pass


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        got = sock.recv(n - len(out))
        if not got:
            raise Failure("connection closed after %d of %d bytes" % (len(out), n))
        out += got
    return bytes(out)


def text(value):
    data = value.encode("utf-16-le")
    return struct.pack("<i", len(data)) + data


def header_body(guid, op, file_id, revision, uid, size, vault, name):
    body = struct.pack("<i", 2) + guid.bytes_le
    body += struct.pack("<iiiiiqibqd", op, 0 if op != OP_DATA else 2, 0, file_id, revision, uid, 0, 0, size, 46000.5)
    body += text(vault) + text(name) + struct.pack("<i", 0)
    body += text("") + text("") + text("") + struct.pack("<ii", 0, 0)
    return body


def plain_frame(guid, body):
    return guid.bytes_le + struct.pack("<ii", -1, len(body)) + body


class Aes:
    """AES-256-CBC with a zero IV and PKCS#7 padding; every write is one message."""

    def __init__(self, key):
        self.key = key

    def seal(self, data):
        padder = sympadding.PKCS7(128).padder()
        padded = padder.update(data) + padder.finalize()
        enc = Cipher(algorithms.AES(self.key), modes.CBC(bytes(16))).encryptor()
        return enc.update(padded) + enc.finalize()

    def sealing(self):
        """One message sealed piece by piece (CBC: a piece's bytes depend on the bytes
        before it alone), the same bytes seal() gives for the pieces joined: update()
        for each piece, then finish()."""
        padder = sympadding.PKCS7(128).padder()
        enc = Cipher(algorithms.AES(self.key), modes.CBC(bytes(16))).encryptor()

        class Sealing:
            def update(self, data):
                return enc.update(padder.update(data))

            def finish(self):
                return enc.update(padder.finalize()) + enc.finalize()

        return Sealing()

    def open(self, data):
        dec = Cipher(algorithms.AES(self.key), modes.CBC(bytes(16))).decryptor()
        padded = dec.update(data) + dec.finalize()
        unpadder = sympadding.PKCS7(128).unpadder()
        return unpadder.update(padded) + unpadder.finalize()

    def open_raw(self, data):
        dec = Cipher(algorithms.AES(self.key), modes.CBC(bytes(16))).decryptor()
        return dec.update(data) + dec.finalize()

    @staticmethod
    def sealed_size(n):
        return (n // 16 + 1) * 16


def key_exchange(sock):
    """The client's side: the server's RSA public key in, our AES key out."""
    (n,) = struct.unpack("<i", recv_exact(sock, 4))
    blob = recv_exact(sock, n)
    magic, bits, exp_len, mod_len, z1, z2 = struct.unpack("<6I", blob[:24])
    if magic != RSA_MAGIC or z1 or z2:
        raise Failure("not a public-key blob")
    exponent = int.from_bytes(blob[24:24 + exp_len], "big")
    modulus = int.from_bytes(blob[24 + exp_len:24 + exp_len + mod_len], "big")
    if modulus.bit_length() > bits:
        raise Failure("modulus longer than announced")
    public = rsa.RSAPublicNumbers(exponent, modulus).public_key()
    key = os.urandom(32)
    plain = struct.pack("<III", KEY_DATA_MAGIC, 1, len(key)) + key
    block = mod_len - 11
    sealed = b"".join(public.encrypt(plain[i:i + block], padding.PKCS1v15()) for i in range(0, len(plain), block))
    sock.sendall(struct.pack("<i", len(sealed)) + sealed)
    return Aes(key)


def read_word(sock):
    while True:
        (w,) = struct.unpack("<I", recv_exact(sock, 4))
        if w != WAIT_WORD:
            return w


def check(word, step):
    if word & 0x80000000:
        raise Failure("%s: server answered 0x%08X" % (step, word))


def begin(args, op, file_id, revision, uid, size, name):
    guid = uuid.uuid4()
    control = socket.create_connection(("127.0.0.1", args.port), timeout=30)
    body = header_body(guid, op, file_id, revision, uid, size, args.vault, name)
    control.sendall(plain_frame(guid, body))
    data = socket.create_connection(("127.0.0.1", args.port), timeout=30)
    data_guid = guid
    data.sendall(plain_frame(data_guid, header_body(data_guid, OP_DATA, 0, 0, 0, 0, "", "")))
    # Documents: the header again, encrypted, after the first word.
    check(read_word(control), "before the encrypted header")
    aes = key_exchange(control)
    control.sendall(aes.seal(struct.pack("<i", len(body))) + aes.seal(body))
    check(read_word(control), "init step")
    return control, data


def finish(control):
    check(read_word(control), "data step")
    control.sendall(struct.pack("<i", 0))
    check(read_word(control), "finish step")


def add(args):
    size = os.path.getsize(args.file)
    control, data = begin(args, OP_ADD_FILE, args.file_id, 0, 0, size, os.path.basename(args.file))
    data.sendall(struct.pack("<q", size))
    aes = key_exchange(data)
    digest = hashlib.sha1()
    with open(args.file, "rb") as f:
        while True:
            piece = f.read(PIECE)
            if not piece:
                break
            digest.update(piece)
            data.sendall(aes.seal(piece))
    if size > 0:
        data.sendall(struct.pack("<i", 20) + digest.digest())
    finish(control)


def get(args):
    control, data = begin(args, OP_GET_FILE, args.file_id, args.revision, args.uid, 0, "")
    (size,) = struct.unpack("<q", recv_exact(data, 8))
    if size < 0:
        raise Failure("negative size")
    aes = key_exchange(data)
    digest = hashlib.sha1()
    left = size
    with open(args.out, "wb") as out:
        while left > 0:
            n = min(PIECE, left)
            piece = aes.open(recv_exact(data, Aes.sealed_size(n)))
            if len(piece) != n:
                raise Failure("piece of %d bytes, expected %d" % (len(piece), n))
            digest.update(piece)
            out.write(piece)
            left -= n
    if size > 0:
        (n,) = struct.unpack("<i", recv_exact(data, 4))
        if recv_exact(data, n) != digest.digest():
            raise Failure("digest differs")
    finish(control)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("operation", choices=["add", "get"])
    p.add_argument("--vault", required=True)
    p.add_argument("--file-id", type=int, required=True)
    p.add_argument("--revision", type=int, default=0)
    p.add_argument("--uid", type=int, default=0)
    p.add_argument("--file")
    p.add_argument("--out")
    args = p.parse_args()
    try:
        (add if args.operation == "add" else get)(args)
    except (Failure, OSError) as e:
        print("wire_client: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
