#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target: make-fuzz-corpus.py OUTPUT_FOLDER.

One folder per target (named as the target), each with a few realistic inputs built
here from the documented layouts, independently of our own writers. The folders are
emptied first, so the corpus is always exactly what this script makes.
"""
import os
import shutil
import struct
import sys
import uuid

import picture_bytes


def counted(text):
    """Counted text: int32 byte count, then UTF-16LE."""
    raw = text.encode("utf-16-le")
    return struct.pack("<i", len(raw)) + raw


def automation(text):
    """Automation text: int32 character count, then UTF-16LE."""
    raw = text.encode("utf-16-le")
    return struct.pack("<i", len(raw) // 2) + raw


GUID = uuid.UUID("6f9619ff-8b86-d011-b42d-00c04fc964ff")


def header_body(op, payload=b"", vault="Vault \u00c5", name="doc.txt", logs=("log1", "log2", "log3")):
    body = struct.pack("<I", 2) + GUID.bytes_le
    body += struct.pack("<iiiiiqiBqd", op, 1, 4, 0x1F, 7, 123456789012345, 3, 1, 5000000000, 45000.5)
    body += counted(vault) + counted(name) + struct.pack("<i", 1)
    body += counted(logs[0]) + counted(logs[1]) + counted(logs[2]) + struct.pack("<ii", 77, 2)
    if op in (14, 15, 17):
        body += struct.pack("<Iid", 0xC0FFEE, len(payload), 45001.25) + payload
    return body


def plain_frame(body):
    return GUID.bytes_le + struct.pack("<ii", -1, len(body)) + body


def info_body(state=3, to_fetch=1000, fetched=250, current=2, count=9, item="folder/item.txt"):
    return struct.pack("<iiiiii", 1, state, to_fetch, fetched, current, count) + counted(item)


def header_seeds():
    seeds = {}
    payload = b"".join(struct.pack("<iq", v, 1000 + v) for v in range(1, 5))
    for op in (0, 1, 3, 4, 5, 6, 7, 10, 14, 15, 17, 100, 120, 200, 250):
        seeds["plain-op%d" % op] = plain_frame(header_body(op, payload))
    seeds["plain-empty-texts"] = plain_frame(header_body(4, vault="", name="", logs=("", "", "")))
    seeds["body-op4"] = header_body(4)
    seeds["body-op14"] = header_body(14, payload)
    seeds["encrypted-op7"] = struct.pack("<i", len(header_body(7))) + header_body(7)
    seeds["info-frame"] = struct.pack("<ii", -1, len(info_body())) + info_body()
    seeds["info-frame-empty-name"] = struct.pack("<ii", -1, len(info_body(item=""))) + info_body(item="")
    seeds["info-body"] = info_body()
    return seeds


def blob_seeds():
    # Each step: one opcode byte (see BlobFuzz.cpp), then what that read takes.
    op = lambda n: bytes([n])
    return {
        "integers": op(0) + struct.pack("<h", -2) + op(1) + struct.pack("<i", -5) + op(2)
        + struct.pack("<I", 7) + op(3) + struct.pack("<q", -9) + op(4) + struct.pack("<d", 45000.5)
        + op(5) + b"\x7f" + op(6) + GUID.bytes_le,
        "texts": op(7) + counted("Grüße €") + op(8) + automation("Vault") + op(7) + counted("")
        + op(8) + automation(""),
        "odd-count": op(7) + struct.pack("<I", 3) + b"a\x00b",
        "surrogates": op(7) + counted("\U0001F600 x") + op(7) + struct.pack("<I", 2) + b"\x00\xd8",
        "jumps": op(9) + b"\x00" + op(11) + op(10) + b"\x02" + op(1) + b"\x01\x02\x03\x04",
    }


INDEX_PLAIN = (
    '<?xml version="1.0"?><index version="9.0"><filename>Report.docx</filename>'
    '<version id="1" uid="42" date="2024-05-06 07:08:09"/>'
    '<version id="2" ref="1" uid="43"/>'
    '<version id="3" uid="44" date="1999-12-31 23:59:59" status="archived"/>'
    '<version id="4" uid="45" date="2024-05-07 10:11:12">'
    '<compression algo="zlib" postfix="gz" size="1234"/></version>'
    '<version id="5" uid="46"><compression algo="lzma" postfix="xz" size="77"/></version>'
    "</index>"
)


def index_seeds():
    return {
        "plain.xml": INDEX_PLAIN.encode("utf-8"),
        "escapes.xml": '<?xml version="1.0"?><index version="9.0"><filename>R&amp;D &lt;1&gt; Grüße.docx</filename>'
        '<version id="1" uid="18446744073709551615"/><version id="-3" ref="+4x" uid="-2"/></index>'.encode("utf-8"),
        "old-format.xml": b'<index version="7.1"><filename>a.txt</filename><version id="1" uid="5"/></index>',
        "latin1.xml": '<?xml version="1.0" encoding="ISO-8859-1"?><index version="9.0"><filename>Gr\u00fc\u00dfe.txt'
        "</filename><version id=\"1\" uid=\"1\"/></index>".encode("latin-1"),
        "utf16.xml": b"\xff\xfe" + INDEX_PLAIN.replace('"1.0"?>', '"1.0" encoding="UTF-16"?>').encode("utf-16-le"),
        "bom.xml": b"\xef\xbb\xbf" + INDEX_PLAIN.encode("utf-8"),
        "empty-name.xml": b'<?xml version="1.0"?><index version="9.0"><filename/></index>',
    }


def index_append_mark_seeds():
    return {
        "mark.txt": b"1234 56789\n</index>",
        "mark-line-ends.txt": b"98 7\n</index>\r\n\n",
        "index-end.xml": INDEX_PLAIN.encode("utf-8")[-200:],
        "no-tail.txt": b"12 34\n",
        "huge-number.txt": b"18446744073709551616 1\n</index>",
        "element-tail.txt": b'4321 77\n<version id="3" uid="5"/></index>\n',
        "text-before-closing.txt": b"4321 77\nversion</index>",
        "appended.txt": b'4321 77 9 35\n</index>\n<version id="22" uid="5"/></index>\n',
        "appended-cut-short.txt": b'4321 77 9 35\n</index>\n<version id="22" uid="5"/></ind',
        "appended-lengths-off.txt": b'4321 77 8 36\n</index>\n<version id="22" uid="5"/></index>\n',
    }


def peer_index_seeds():
    """Index texts as another server of the vault sends them, with names that would leave
    the document's folder and a DTD that declares an entity."""
    seeds = {"peer-" + name: data for name, data in index_seeds().items()}
    seeds.update({
        "parent-name.xml": b'<?xml version="1.0"?><index version="9.0"><filename>..</filename></index>',
        "climbing-name.xml": b'<?xml version="1.0"?><index version="9.0"><filename>../../etc/passwd</filename>'
        b'<version id="1" uid="5"/></index>',
        "climbing-postfix.xml": b'<?xml version="1.0"?><index version="9.0"><filename>a.txt</filename>'
        b'<version id="1"><compression algo="zlib" postfix="/../x" size="3"/></version></index>',
        "dtd-entity.xml": b'<?xml version="1.0"?><!DOCTYPE index [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
        b'<index version="9.0"><filename>&e;</filename></index>',
        "reference.xml": b'<?xml version="1.0"?><index version="9.0"><filename>r.bin</filename>'
        b'<version id="1" uid="901" date="2025-01-02 03:04:05"/><version id="2" ref="1" uid="902"/></index>',
    })
    return seeds


def peer_request_seeds():
    """The log kind (one byte) and the first log text of file requests: a replication
    request's mark of the asking server, and texts near it."""
    return {
        "marked.bin": b"\x00replication for server 12",
        "marked-largest.bin": b"\x00replication for server 2147483647",
        "marked-too-large.bin": b"\x00replication for server 2147483648",
        "leading-zero.bin": b"\x00replication for server 012",
        "logged-kind.bin": b"\x03replication for server 12",
        "user-name.bin": b"\x01jdoe",
        "empty-text.bin": b"\x00",
        "waiting-servers.bin": b"\x00replication for server 12 7 3",
        "waiting-repeated.bin": b"\x00replication for server 12 7 12 7",
        "waiting-double-blank.bin": b"\x00replication for server 12  7",
        "waiting-many.bin": b"\x00replication for server 1" + b"".join(b" %d" % i for i in range(2, 40)),
    }


REG_GOLDEN = (
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\RegFile]\n"
    '@="Default text"\n'
    '"Path"="C:\\\\Program Files\\\\Corvane \\"Server\\""\n'
    '"Unicode"="Grüße €"\n'
    '"Empty"=""\n'
    '"Count"=dword:0000002a\n'
    '"Blob"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n'
    "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27\n"
    '"None"=hex(0):\n'
    '"Expand"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00\n'
    '"Big"=hex(5):00,00,0b,d6\n'
    '"Multi"=hex(7):61,00,00,00,62,00,00,00,00,00\n'
    '"Quad"=hex(b):08,07,06,05,04,03,02,01\n'
    '"Custom"=hex(4d2):ff\n'
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\RegFile\\Beta\\Deep]\n"
    '"Tab"="a\tb"\n'
    "\n"
)


def reg_seeds():
    deletions = (
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "; remove the old settings\r\n"
        "[-HKEY_CURRENT_USER\\Software\\Old]\r\n"
        "[HKCU\\Software\\Quillmont]\r\n"
        '"Gone"=-\r\n'
        "[HKEY_CLASSES_ROOT\\CLSID\\{6F9619FF-8B86-D011-B42D-00C04FC964FF}\\InprocServer32]\r\n"
        '@="/opt/corvane/libCorvaneModule.so"\r\n'
        '"ThreadingModel"="Both"\r\n'
    )
    return {
        "golden.reg": REG_GOLDEN.encode("utf-8"),
        "bom-utf8.reg": b"\xef\xbb\xbf" + REG_GOLDEN.encode("utf-8"),
        "utf16.reg": b"\xff\xfe" + REG_GOLDEN.replace("\n", "\r\n").encode("utf-16-le"),
        "deletions.reg": deletions.encode("utf-8"),
    }


def lan_seeds():
    text = (
        "{ Corvane server texts }\r\n"
        "\u00a7[TS]\r\n"
        "1 [Velloran started.]\r\n"
        "2 [Could not open the vault\r\nsecond line]\r\n"
        "3 (1) [TS]\r\n"
        "10 (20) [Main]\r\n"
        "\u00a7 {name follows} [Main]\r\n"
        "20 [Gr\u00fc\u00dfe aus Velloran]\r\n"
        "21 (21) [Main]\r\n"
    )
    return {
        "ansi.Lan": text.encode("cp1252"),
        "utf16.Lan": b"\xff\xfe" + text.encode("utf-16-le") + b"\x00\x00",
        "minimal.Lan": "\u00a7[TS] 17 [Hello]".encode("cp1252"),
        "reference-loop.Lan": "\u00a7[A] 1 (2) [B] \u00a7[B] 2 (1) [A]".encode("cp1252"),
    }


def replace_bin(count, first, last, records):
    out = struct.pack("<III", count, first, last)
    for version, data in records:
        out += struct.pack("<IQ", version, len(data)) + data
    return out


def replace_seeds():
    return {
        "one-record.bin": replace_bin(1, 1, 2, [(2, b"VERSION 2 NEW")]),
        "three-records.bin": replace_bin(3, 2, 6, [(2, b"two"), (4, b""), (6, b"six" * 20)]),
        "no-records.bin": replace_bin(0, 1, 2, []),
        "empty-range.bin": replace_bin(0, 5, 4, []),
    }


def users_file_seeds():
    # Decrypted users.dat bodies: header -1, format version, connect type, then records.
    admin = counted("Admin") + counted("{6F9619FF-8B86-D011-B42D-00C04FC964FF}") + counted("Adm1n")
    ana = counted("Ana \u00c5str\u00f6m") + counted("{0B1C2D3E-0000-4000-8000-000000000002}") + counted("p")
    lists = counted("CORP\\Domain Users\nCORP\\Eng") + counted("OTHERPC\\Users") + counted("CORP\\ana")
    sids = counted("S-1-5-21-1-2-3-513 S-1-5-21-1-2-3-1100") + counted("") + counted("S-1-22-1-1000")
    return {
        "both-kinds": struct.pack("<iiii", -1, 2, 12, 1) + admin + struct.pack("<i", 1) + ana
        + struct.pack("<i", 2) + lists,
        "own-users": struct.pack("<iii", -1, 2, 4) + admin + ana,
        "windows-only": struct.pack("<iii", -1, 2, 8) + lists + admin,
        "format1-names": struct.pack("<iii", -1, 1, 8) + counted("CORP\\a CORP\\b") + counted("") + counted("X\\y") + admin,
        "headerless-sids": struct.pack("<ii", 12, 2) + sids + struct.pack("<i", 1) + ana,
        "headerless-windows": struct.pack("<i", 8) + sids + admin,
        "headerless-well-known": struct.pack("<i", 8) + counted("S-1-5-32-544  S-1-22-2-0")
        + counted("S-1-22-2-4294967295") + counted(" s-1-22-1-0 S-1-1-0 not-a-sid S-1-22-1-99999999999 ") + admin,
    }


def archive_move_record_seeds():
    # The record of an archive move: tag, vault, folder, old folder, new folder, existed.
    tag = "corvane-archive-move 1\n"
    return {
        "local": (tag + "Parts\n3\n/srv/vaults/Parts/3\n/mnt/big/parts-3\n0\n").encode(),
        "existed": (tag + "Ana \u00c5str\u00f6m\n15\n/srv/v/F\n/srv/other\n1\n").encode("utf-8"),
        "network": (tag + "V\n0\n\\\\files\\share\\v\\0\n/mnt/projects/five\n0\n").encode(),
        "no-final-line-feed": (tag + "V\n1\n/a\n/b\n0").encode(),
        "folder-16": (tag + "V\n16\n/a\n/b\n0\n").encode(),
    }


def user_file_merge_seeds():
    # Two uint16 lengths, the plain base and local generations, then the plain bytes of
    # the other server's newer file (the target encrypts them with the vault's key).
    def user(name, key, password):
        return counted(name) + counted(key) + counted(password)

    admin = user("Admin", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "Adm1n")
    ana = user("Ana \u00c5str\u00f6m", "{0B1C2D3E-0000-4000-8000-000000000002}", "p")
    ana2 = user("ANA \u00c5STR\u00d6M", "{0B1C2D3E-0000-4000-8000-000000000012}", "p2")
    bob = user("bob", "{0B1C2D3E-0000-4000-8000-000000000003}", "b")
    carl = user("carl", "{0B1C2D3E-0000-4000-8000-000000000004}", "c")
    lists = counted("CORP\\Domain Users\nCORP\\Eng") + counted("OTHERPC\\Users") + counted("CORP\\ana")
    own = struct.pack("<iii", -1, 2, 4)

    def both(*users, with_lists=lists):
        body = struct.pack("<iii", -1, 2, 12)
        for u in users:
            body += struct.pack("<i", 1) + u
        return body + struct.pack("<i", 2) + with_lists

    def seed(base, local, remote):
        return struct.pack("<HH", len(base), len(local)) + base + local + remote

    return {
        "added-here-and-there": seed(own + admin + ana, own + admin + ana + bob, own + admin + ana + carl),
        "removed-here": seed(own + admin + ana + bob, own + admin + bob, own + admin + ana + bob + carl),
        "repassworded-both": seed(own + admin + ana, own + admin + ana2, own + admin + carl + ana),
        "lists": seed(both(admin, ana), both(admin, ana, bob), both(admin, ana, with_lists=counted("CORP\\x") + counted("") + counted(""))),
        "kind-changed-here": seed(own + admin + ana, both(admin, ana), own + admin + ana + carl),
        "no-administrator-there": seed(own + admin, own + admin + bob, own + ana),
    }


def profile_seeds():
    # Vault settings files: one as configparser writes it, the rest by hand.
    import configparser
    import io
    c = configparser.ConfigParser()
    c.optionxform = str
    c["General"] = {"Server": "db.example.com,5433", "SQLDbName": "parts_db", "FileVersion": "9.0"}
    text = io.StringIO()
    c.write(text)
    return {
        "configparser": text.getvalue().encode("utf-8"),
        "sqlite-crlf": b"[General]\r\nServer=(local)\r\nSQLDbName=Parts.db\r\nFileVersion=9.0\r\n",
        "utf16-bom": "[General]\r\nServer=\"host:5432\"\r\nSQLDbName='Teile \u00c5'\r\n".encode("utf-16"),
        "utf8-bom-comments": b"\xef\xbb\xbf; settings\n[Other]\nServer=x\n[ General ]\n  Server =  h  \nFileVersion\n",
        "windows-1252": b"[General]\nSQLDbName=caf\xe9\nServer=Not Found!\n",
    }


def mountinfo_seeds():
    # Lines as the kernel writes /proc/self/mountinfo (see proc(5)).
    return {
        "typical": b"22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        b"97 29 0:52 / /mnt/projects rw,relatime shared:51 - cifs //files/projects rw,vers=3.1.1,cache=strict\n",
        "escapes": b"98 29 0:53 / /mnt/my\\040share\\134x rw - smb3 //nas/Pro\\040jects rw\n"
        b"99 29 0:54 / /a\\011b\\012c rw - tmpfs none rw\n",
        "prefix-and-optional": b"40 22 0:40 /sub /srv/a rw shared:1 master:2 propagate_from:3 - cifs //nas/m/sub rw\n",
        "malformed": b"1 2 3:4 / /m rw shared:1 cifs //h/s rw\n1 2  3:4 / /m rw - cifs //h/s\n\\777 \\\n",
    }


def gzip_seeds():
    # gzip files as Python's gzip module writes them (RFC 1952): one member, two members
    # in a row, one cut short, and bytes that are not gzip at all.
    import gzip
    text = b"Quarterly report\nline two\n" * 40
    one = gzip.compress(text, compresslevel=9, mtime=0)
    return {
        "one-member": one,
        "two-members": gzip.compress(b"first\n", compresslevel=1, mtime=0) + gzip.compress(b"second\n", mtime=0),
        "empty-member": gzip.compress(b"", mtime=0),
        "cut-short": one[: len(one) // 2],
        "not-gzip": b"plain text that only has a .gz name\n",
    }


def key_blob_seeds():
    """The exchange's key blobs, laid out field by field as the peers send them."""
    modulus = bytes([0xC3]) + bytes((i * 37 + 11) % 256 for i in range(254)) + b"\x01"
    old_modulus = modulus[::-1]  # little-endian in the old scheme's blob
    return {
        "rsa-public": struct.pack("<6I", 0x31415352, 2048, 3, 256, 0, 0) + b"\x01\x00\x01" + modulus,
        "rsa-public-exponent-3": struct.pack("<6I", 0x31415352, 2048, 1, 256, 0, 0) + b"\x03" + modulus,
        "rsa-public-cut": struct.pack("<6I", 0x31415352, 2048, 3, 256, 0, 0) + b"\x01\x00\x01" + modulus[:100],
        "key-data-aes256": struct.pack("<3I", 0x4D42444B, 1, 32) + bytes(range(32)),
        "key-data-aes128": struct.pack("<3I", 0x4D42444B, 1, 16) + bytes(range(16)),
        "public-key-blob": struct.pack("<BBHIIII", 6, 2, 0, 0xA400, 0x31415352, 2048, 65537) + old_modulus,
        "public-key-blob-reserved-set": struct.pack("<BBHIIII", 6, 2, 1, 0xA400, 0x31415352, 2048, 65537)
        + old_modulus,
        "public-key-blob-512": struct.pack("<BBHIIII", 6, 2, 0, 0xA400, 0x31415352, 512, 65537) + old_modulus[:64],
        "simple-blob": struct.pack("<BBHII", 1, 2, 0, 0x6601, 0xA400) + bytes(range(256)),
    }


def data_stream_seeds():
    import hashlib
    seeds = {}
    for name, chunk, hashing, data, digest in (
        ("empty", 16, 1, b"", None),
        ("three-pieces-digest", 16, 1, bytes(range(40)), hashlib.sha1(bytes(range(40))).digest()),
        ("plain-no-digest", 255, 0, b"x" * 300, None),
        ("wrong-digest", 8, 1, b"abcdefghij", b"\0" * 20),
        ("short-digest", 8, 1, b"abc", hashlib.sha1(b"abc").digest()[:19]),
        ("huge-digest-length", 8, 1, b"abc", None),
    ):
        head = struct.pack("<BBH", chunk - 1, hashing, len(data))
        tail = b""
        if digest is not None:
            tail = struct.pack("<i", len(digest)) + digest
        elif name == "huge-digest-length":
            tail = struct.pack("<i", 0x7FFFFFFF)
        seeds[name] = head + data + tail
    seeds["short-stream"] = struct.pack("<BBH", 15, 1, 1000) + b"y" * 100
    return seeds


def errlog_record(process, source, message, code=0x80004005, kind=0x2000):
    texts = [t.encode("utf-16-le") for t in (process, source, message)]
    length = 40 + sum(len(t) for t in texts)
    head = struct.pack("<I8HII", length, 2026, 12, 0, 13, 22, 30, 5, 0, code, kind)
    head += b"".join(struct.pack("<I", len(t) | 0x80000000) for t in texts)
    return head + b"".join(texts)


def errlog_seeds():
    one = errlog_record("CorvaneService", "Connection::mvConnect", "Could not connect.")
    two = one + errlog_record("", "LoginConnection", "User failed.", kind=0)
    return {
        "empty": b"",
        "one-record": one,
        "two-records": two,
        "cut-in-texts": two[:-7],
        "cut-in-header": two[: len(one) + 17],
        "length-does-not-add-up": one[:0] + struct.pack("<I", 41) + one[4:],
    }


def control_reply_seeds():
    def entry(source, routine, message, code=0, level=0x2000):
        texts = [t.encode("utf-16-le") for t in (source, routine, message)]
        head = struct.pack("<I8HiI", 40 + sum(len(t) for t in texts), 2026, 12, 0, 13, 23, 5, 9, 0, code, level)
        head += b"".join(struct.pack("<I", len(t) | 0x80000000) for t in texts)
        return head + b"".join(texts)
    entries = entry("CorvaneService", "SCConnection::mvRun", "Failed.", -2147220445) + entry("Other", "", "Gr\u00fc\u00dfe")
    work = counted("Upgrading") + counted("") + struct.pack("<iii", 16, 2, 0) + counted("Running")
    work += struct.pack("<d", 0.5) + counted("step 3") + struct.pack("<d", 7.0) + counted("own")
    return {
        "empty": b"",
        "no-entries": struct.pack("<I", 0),
        "two-entries": struct.pack("<I", len(entries)) + entries,
        "cut-entry": struct.pack("<I", len(entries)) + entries[:-5],
        "work-data": work,
        "work-ids": struct.pack("<iii", 1, 2, 7),
        "msgbox-question": counted("Carry on?") + struct.pack("<i", 4),
        "check-record": check_record(3, 21, "Archive index error:  /v/00000021 (ID = 00000021)", 0x80040426),
        "check-closing": check_record(21, 21, "Check consistency completed", 1),
        "check-record-cut": check_record(0, 16, "Check consistency for vault T", 0x80040426)[:-6],
        "test-replication-ok": struct.pack("<i", 0) + automation("Test successful!"),
        "test-replication-failed": struct.pack("<I", 0x800404C9)
        + automation("The target server cannot download from the source server!"),
    }


def control_argument_seeds():
    """Argument blobs of the control commands with structured layouts."""
    vault = GUID.bytes_le
    return {
        "move-archive": automation("Vault") + struct.pack("<i", 3) + automation("/srv/b"),
        "remove-replicated-users": automation("Vault") + struct.pack("<I", 1),
        "upgrade-vault": vault,
        "work-id": struct.pack("<i", 7),
        "resolve-answer": struct.pack("<ii", 7, 2) + b"\x01\x02\x03",
        "db-server-call": vault + b"\x10\x00\x00\x00command",
        "vault-listeners": vault + vault + b"\x01\x02",
        "test-replication": struct.pack("<i", 2) + automation("Vault \u00c5"),
        "check-job": struct.pack("<i", 1) + automation("Vault"),
        "directory-sync": struct.pack("<ii", 4, 11) + automation("Vault"),
        "names-not-known": struct.pack("<i", 1) + automation("Vault") + automation("carl\nanna\n"),
        "sync-started": struct.pack("<ii", 3, 12) + automation("Vault"),
        "cut-text": struct.pack("<i", 1) + automation("Vault")[:-3],
        "negative-count": struct.pack("<ii", 1, -1),
    }


def check_record(done, total, text, status):
    """A status record of a check after its marker: done, total, text bytes, text, status."""
    data = text.encode("utf-16-le")
    return struct.pack("<iii", done, total, len(data)) + data + struct.pack("<I", status)


def check_text_seeds():
    """Texts of the check and repair jobs as a language file may give them."""
    return {
        "printf": b"Archive index error:  %s (ID = %08x, vault file %s, version %d); %s",
        "positional": b"File dates don't match; %1% (index) != %2% (db)",
        "wide-and-64": b"%ls and %I64X and %16llX",
        "percent": b"100%% done %",
        "too-many": b"%s %s %s %s %5% %0% %99%",
        "plain": b"Check consistency",
    }


def foreign_peer_seeds():
    """First answers of peers: status words of a server, greetings of other servers."""
    return {
        "status-ok": struct.pack("<i", 0),
        "status-failure": struct.pack("<I", 0x800404CD),
        "status-wait": struct.pack("<I", 0x80040426),
        "ssh-banner": b"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\nInvalid SSH identification string.\r\n",
        "http-reply": b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
        "smtp-greeting": b"220 mail.example.com ESMTP Postfix\r\n",
        "long-line": b"SSH-" + b"x" * 300,
        "text-then-binary": b"abcd\x00\x01\x02\x03",
    }


def status_frame_seeds():
    """What a server sends on the control socket while it prepares a request: keep-waiting
    words, progress words each with a status frame, then the step's word."""
    wait = struct.pack("<I", 0x80040426)
    progress = struct.pack("<I", 0x00040400)

    def frame(**fields):
        body = info_body(**fields)
        return struct.pack("<ii", -1, len(body)) + body
    first = frame(state=1, to_fetch=0, fetched=0, current=1, count=2, item="127.0.0.3")
    moving = frame(state=2, to_fetch=300000, fetched=65536, current=1, count=2, item="")
    return {
        "ready": struct.pack("<i", 0),
        "refused": struct.pack("<I", 0x800404C9),
        "waits-then-ready": wait + wait + struct.pack("<i", 0),
        "progress-then-ready": wait + progress + first + progress + moving + struct.pack("<i", 0),
        "progress-then-failure": progress + first + struct.pack("<I", 0x80040424),
        "cut-frame": progress + moving[:-3],
        "frame-of-another-version": progress + struct.pack("<ii", -1, 8) + struct.pack("<ii", 2, 0),
        "banner": b"SSH-2.0-OpenSSH_9.2p1\r\n",
    }


def date_time_seeds():
    texts = ["2024-03-15 14:05:09.000", "1899-12-30 00:00:00.000", "9999-12-31 23:59:59.000", "2024-02-30 00:00:00.000",
             "2024-03-15 24:00:00.000", "2024-03-15 14:05:09.001", "2024-03-15T14:05:09.000", "2024-3-15 14:05:09.000",
             "'; DROP TABLE cv_items; --", ""]
    seeds = {"text-%d" % i: t.encode() for i, t in enumerate(texts)}
    # A comma list as long as a database row may hold (refused by its length), and the
    # longest that is still read.
    seeds["long-list"] = ("0," * 160000 + "0 * *").encode()
    seeds["list-at-the-bound"] = ("0," * 507 + "0 * *").ljust(1024).encode()
    return seeds


def schedule_seeds():
    texts = ["0 3 *", "0,15,30,45 * *", "*/20 8-18 1-5", "30 2 7", "1-10/3 * *", "10-1 * *", "0, 30 * *",
             "0 \t3 *", "*/0 * *", "0-999999999 * *", "1234567890 * *", "0 3"]
    seeds = {"text-%d" % i: t.encode() for i, t in enumerate(texts)}
    # A comma list as long as a database row may hold (refused by its length), and the
    # longest that is still read.
    seeds["long-list"] = ("0," * 160000 + "0 * *").encode()
    seeds["list-at-the-bound"] = ("0," * 507 + "0 * *").ljust(1024).encode()
    return seeds


def picture_seeds():
    """User pictures as the directory holds them, made by our own plain encoders (no image
    library): colour and grey JPEGs, a progressive one, a PNG, BMPs of 24 and 8 bits, a
    JPEG cut short and one whose header claims a larger picture than its data holds."""
    rows = picture_bytes.pattern(24, 16)
    jpeg = picture_bytes.encode_jpeg(rows)
    lying = bytearray(jpeg)
    sof = lying.index(b"\xff\xc0")
    lying[sof + 5:sof + 9] = struct.pack(">HH", 900, 900)
    return {
        "jpeg-colour": jpeg,
        "jpeg-grey": picture_bytes.encode_jpeg(picture_bytes.pattern(13, 9, grey=True), grey=True, quality=50),
        "jpeg-progressive": picture_bytes.encode_progressive_grey(picture_bytes.pattern(16, 8, grey=True)),
        "png-rgb": picture_bytes.encode_png(rows),
        "bmp-24": picture_bytes.encode_bmp(rows),
        "bmp-grey-top-down": picture_bytes.encode_bmp(picture_bytes.pattern(13, 9, grey=True), grey=True,
                                                      top_down=True),
        "jpeg-truncated": jpeg[:len(jpeg) // 2],
        "jpeg-lying-size": bytes(lying),
    }


def backup_record(mode=3, start=(2024, 3, 1, 0, 0), kind=0, every=1, weekdays=(0,), day=1, by_weekday=0,
                  end=(2025, 3, 1, 0, 0), end_in_force=0, once=1, first=(0, 0), last=(23, 59), hours=1):
    """The backup settings record (620 bytes) of the server key's BackupSettings\\Settings."""
    def time(y, mo, d, h, mi, sec=0):
        return struct.pack("<8H", y, mo, 0, d, h, mi, sec, 0)
    folder = "/srv/backup".encode("utf-16-le").ljust(520, b"\0")
    flags = bytes(1 if i in weekdays else 0 for i in range(7))
    record = struct.pack("<IBB", mode, 1, 0) + folder + time(*start) + b"\0\0"
    record += struct.pack("<Ii", kind, every) + flags + b"\0" + struct.pack("<iBB", day, by_weekday, 0)
    record += time(*end) + bytes([end_in_force, once])
    record += time(1980, 1, 1, *first) + time(1980, 1, 1, *last, 59) + struct.pack("<i", hours)
    assert len(record) == 620
    return record


def backup_seeds():
    now = struct.pack("<Q", 1710079200 * 10**9)  # 2024-03-10 14:00 UTC
    return {
        "daily": backup_record(first=(2, 0)) + now,
        "every-two-hours": backup_record(once=0, hours=2, first=(8, 0), last=(17, 0)) + now,
        "weekly": backup_record(kind=1, weekdays=(1, 4), first=(21, 30)) + now,
        "monthly-by-day": backup_record(kind=2, day=31) + now,
        "monthly-by-weekday": backup_record(kind=2, day=5, by_weekday=1, weekdays=(2,)) + now,
        "ended": backup_record(end=(2024, 3, 9, 0, 0), end_in_force=1) + now,
        "at-start": backup_record(mode=1),
        "once": backup_record(mode=2, start=(2024, 3, 10, 15, 30)) + now,
        "short": backup_record()[:100],
    }


BACKUP_SERVER_KEY = "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane"
BACKUP_TEXT = (
    "[" + BACKUP_SERVER_KEY + "]\n"
    "\"ServerPort\"=dword:00000BD6\n"
    "@=\"Corvane server\"\n"
    "\"Blob\"=hex:00,07,0E,15,1C,23,2A,31,38,3F,46,4D,54,5B,62,69,70,77,7E,85,8C,93,\\\n"
    "  9A,A1,A8,AF,B6,BD,C4,CB,D2,D9,E0,E7,EE,F5,FC,03,0A,11\n"
    "\"None\"=hex:\n"
    "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
    "\"SqlPWGuid\"=\"0b1c2d3e-4f50-4617-8899-aabbccddeeff\"\n"
    "sql pass\n"
    "\n"
    "[" + BACKUP_SERVER_KEY + "\\VelloranUsers]\n"
    "\"Admin\"=\"11111111-2222-4333-8444-555555555555\"\n"
    "adm pass\n"
    "\n"
)


def backup_file_seeds():
    """Backup texts in UTF-16LE and in one byte a character, and files of blocks."""
    blocks = b"".join(struct.pack("<I", n) + bytes(range(n)) for n in (72, 72, 16))
    return {
        "text-utf16": BACKUP_TEXT.encode("utf-16-le"),
        "text-ansi": BACKUP_TEXT.encode("cp1252"),
        "outside": "[Software\\Other]\n\"A\"=dword:1\n\n".encode("utf-16-le"),
        # Cut at a line end: the last key lacks the empty line that ends its values.
        "cut-at-line-end": BACKUP_TEXT[:BACKUP_TEXT.index("adm pass\n") + 9].encode("utf-16-le"),
        "dot-dot-key": BACKUP_TEXT.replace("\\VelloranUsers]", "\\..\\VelloranUsers]").encode("utf-16-le"),
        "dot-key": BACKUP_TEXT.replace("\\VelloranUsers]", "\\.\\VelloranUsers]").encode("utf-16-le"),
        "braced-secret-name": BACKUP_TEXT.replace("\"0b1c2d3e-4f50-4617-8899-aabbccddeeff\"",
                                                  "\"{0b1c2d3e-4f50-4617-8899-aabbccddeeff}\"").encode("utf-16-le"),
        "non-guid-secret-name": BACKUP_TEXT.replace("\"0b1c2d3e-4f50-4617-8899-aabbccddeeff\"",
                                                    "\"sql-account\"").encode("utf-16-le"),
        # A value name with a control character and one with half of a surrogate pair.
        "control-in-name": BACKUP_TEXT.replace("\"ServerPort\"", "\"Server\x01Port\"").encode("utf-16-le"),
        "half-pair-in-name": BACKUP_TEXT.encode("utf-16-le").replace("P\0o\0r\0t\0".encode(), b"P\0\x00\xd8r\0t\0"),
        "blocks": blocks,
        "cut": blocks[:-3],
    }


def dns_name(name):
    """A domain name in DNS labels (RFC 1035), without compression."""
    return b"".join(bytes([len(l)]) + l.encode() for l in name.split(".") if l) + b"\0"


def dns_srv_reply(records, question="_ldap._tcp.dc._msdcs.corp.test", compress=False):
    """A DNS reply with one question and SRV answers (priority, weight, port, target)."""
    head = struct.pack(">HHHHHH", 0x1234, 0x8180, 1, len(records), 0, 0)
    body = dns_name(question) + struct.pack(">HH", 33, 1)
    for priority, weight, port, target in records:
        owner = b"\xc0\x0c" if compress else dns_name(question)
        rdata = struct.pack(">HHH", priority, weight, port) + dns_name(target)
        body += owner + struct.pack(">HHIH", 33, 1, 600, len(rdata)) + rdata
    return head + body


def dns_seeds():
    two = dns_srv_reply([(10, 50, 389, "dc2.corp.test"), (0, 100, 389, "dc1.corp.test")], compress=True)
    return {
        "two-records": two,
        "uncompressed": dns_srv_reply([(0, 0, 389, "dc.corp.test")]),
        "no-answer": dns_srv_reply([]),
        "cut-short": two[: len(two) - 7],
        "header-only": two[:12],
    }


def value_range_seeds():
    return {
        "first-range": b"member;range=0-1499",
        "last-range": b"member;range=1500-*",
        "upper-case": b"MEMBER;Range=200-249",
        "other-option": b"member;x-tag;range=0-99",
        "descending": b"member;range=9-3",
        "too-large": b"member;range=0-4294967296",
        "plain": b"member",
    }


def registry_op(kind, selector=0, caller=None, name=None, event=0, a1=0, a2=0):
    """One operation of the notification registry's program (see NotificationRegistryFuzz.cpp):
    the op byte, then the caller byte and, for all but kinds 2 and 7, the name, event and
    argument bytes (name: index in the low six bits, letter case in the top two; argument
    byte: the argument plus one)."""
    out = bytes([kind | selector << 3])
    if kind == 7:
        return out
    out += bytes([caller])
    if kind == 2:
        return out
    return out + bytes([name, event, a1 + 1, a2 + 1])


UPPER, LOWER, WRITTEN, CAPITALISED = 0x00, 0x40, 0x80, 0xC0


def registry_seeds():
    add, vault, remove, unvault, sub, unsub, post, other = range(8)
    return {
        # Found by fuzzing: a client of "DEMO" added and removed, then one of "Demo".
        "demo-in-two-cases": bytes.fromhex("0000010001233a6f0080c10100c0656d6f00"),
        "notice-in-another-case": registry_op(add, 0, 0, WRITTEN | 1, 3, -1, -1)
        + registry_op(post, 0, 1, LOWER | 1, 3, 1, 2) + registry_op(other, 0),
        "poster-and-subscriber": registry_op(add, 0, 0, WRITTEN | 0, 3, -1, -1)
        + registry_op(add, 0, 1, UPPER | 0, 3, 1, -1) + registry_op(post, 1, 0, WRITTEN | 0, 3, 1, 2)
        + registry_op(post, 2, 1, LOWER | 0, 3, 1, 0) + registry_op(other, 0),
        "lists-and-subscriptions": registry_op(add, 0, 2, WRITTEN | 2, 1, 0, 0)
        + registry_op(vault, 0, 2, UPPER | 3, 1, -1, -1) + registry_op(sub, 0, 2, CAPITALISED | 4, 2, -1, 1)
        + registry_op(unvault, 0, 2, LOWER | 3, 1, -1, -1) + registry_op(unsub, 0, 2, WRITTEN | 4, 2, -1, 1)
        + registry_op(remove, 0, 2),
        "strangers": registry_op(add, 0, 0, WRITTEN | 5, 0, -1, -1) + registry_op(remove, 0, 1)
        + registry_op(vault, 0, 2, WRITTEN | 9, 0, -1, -1) + registry_op(post, 1, 1, WRITTEN | 5, 0, 0, 0),
        "one-address-fills-up": b"".join(registry_op(add, 0, 0, WRITTEN | n, 1, -1, -1) for n in range(8, 13))
        + registry_op(add, 0, 1, WRITTEN | 8, 1, -1, -1),
        "peers-that-close": registry_op(add, 0, 0, WRITTEN | 1, 4, -1, -1) + registry_op(add, 0, 0, UPPER | 1, 4, -1, -1)
        + registry_op(other, 1) + registry_op(post, 0, 2, LOWER | 1, 4, 0, 0) + registry_op(other, 0)
        + registry_op(other, 3) + registry_op(add, 0, 0, WRITTEN | 1, 4, -1, -1),
        "many-names": b"".join(registry_op(add, 0, n % 3, WRITTEN | (n + 6), 0, -1, -1)
                               + registry_op(remove, 0, n % 3) for n in range(40)),
    }


def client_count_seeds():
    return {
        "none": b"0\n",
        "some": b"17\n",
        "largest": b"4294967295\n",
        "eleven-digits": b"12345678901\n",
        "no-line-feed": b"3",
        "error": b"ERR unknown request\n",
        "two-lines": b"1\n2\n",
    }


def cold_log_seeds():
    """ColdStorageTransaction.log: header {schema, state, B, N}, blob, 20-byte items."""
    blob = struct.pack("<i", 0) + counted("Tape 1") + counted("/media/cold")
    items = [(5, 2, 0x1122334455667788, 0), (5, 3, 9, 2), (7, 1, -1, 3), (8, 4, 0, 1)]
    records = b"".join(struct.pack("<iiqi", *item) for item in items)
    whole = struct.pack("<iiii", 4, 2, len(blob), len(items)) + blob + records
    return {
        "created": struct.pack("<iiii", 4, 0, 0, 0),
        "in-progress": whole,
        "recorded-not-started": struct.pack("<iiii", 4, 0, len(blob), len(items)) + blob + records,
        "delete-no-items": struct.pack("<iiii", 9, 2, 12, 0) + struct.pack("<iii", 1, 0, 0),
        "cut": whole[:-7],
        "blob-too-short": struct.pack("<iiii", 4, 2, 8, 0) + struct.pack("<ii", 0, 100),
    }


def media_description_seeds():
    """media-description.xml as the plug-in writes it, and refused variants."""
    return {
        "written": b'<?xml version="1.0"?>\n<media-description version="1.0">\n\t<media-tag>tape-1</media-tag>'
                   b'\n\t<path>/media/cold</path>\n</media-description>\n',
        "utf-16": '<?xml version="1.0" encoding="UTF-16"?><media-description version="1.0"><media-tag>\u00c5'
                  '</media-tag><path>/m</path></media-description>'.encode("utf-16"),
        "doctype": b'<?xml version="1.0"?><!DOCTYPE m [<!ENTITY x "y">]><media-description>'
                   b'<media-tag>&x;</media-tag></media-description>',
        "escaped": b'<media-description><media-tag>a &amp; &lt;b&gt;</media-tag><path><![CDATA[/x]]></path>'
                   b'</media-description>',
        # "<!DOCTYPE" inside the XML declaration is no declaration of its own
        "doctype-in-declaration": b'<?xml v<!DOCTYPE m [<!ENTITY x "y">]>?>\n<media-description version="1.0">'
                                  b'<media-tag>tape-1</media-tag><path>/media/cold</path></media-description>\n',
        # "<!DOCTYPE" as character data before the root (a CDATA section, a comment, the
        # attribute values of an element) is no declaration either
        "doctype-in-cdata": b'<a><![CDATA[<!DOCTYPE x>]]></a><media-description version="1.0">'
                            b'<media-tag>tape-1</media-tag><path>/media/cold</path></media-description>\n',
        "doctype-in-comment": b'<!-- <!DOCTYPE x> --><media-description version="1.0">'
                              b'<media-tag>tape-1</media-tag><path>/media/cold</path></media-description>\n',
        "doctype-in-attribute": b'<a b="<!DOCTYPE x>" c=\'<!DOCTYPE y>\'/><media-description version="1.0">'
                                b'<media-tag>tape-1</media-tag><path>/media/cold</path></media-description>\n',
    }


def command_store_seeds():
    """Command store files (.qcmd/.ncmd): int32 version, count, lengths, then the bytes;
    the records "" and "ab", a reflected rename record, and files cut off or claiming
    more than they hold."""
    def store(records, version=1):
        return (struct.pack("<II", version, len(records)) + b"".join(struct.pack("<I", len(r)) for r in records)
                + b"".join(records))
    reflected = (GUID.bytes_le + struct.pack("<ii", 1, 5) + header_body(13) + struct.pack("<i", 1) + GUID.bytes_le
                 + counted("SERVER-A"))
    return {
        "empty-and-ab": store([b"", b"ab"]),
        "no-records": store([]),
        "version-7": store([b"xyz"], version=7),
        "reflected-rename": store([reflected, reflected]),
        "cut-in-lengths": store([b"abc", b"de"])[:12],
        "cut-in-record": store([b"abc", b"de"])[:-1],
        "huge-count": struct.pack("<II", 1, 0xFFFFFFFF),
        "huge-length": struct.pack("<III", 1, 1, 0xFFFFFFF0) + b"abc",
    }


def remote_server_list_seeds():
    """Answers of a server's control connection as the vault dialogs read them: the
    archive folders of a vault's sub-archives (runs in two folders, sixteen in three, a
    line without its digit), and newline and backslash lists."""
    sixteen = "".join("/srv/a/%x\n" % n if n < 6 else "/srv/b/%x\n" % n if n < 12 else "/mnt/c/%x\n" % n
                      for n in range(16))
    return {
        "runs-two-folders": b"/srv/A/0\n/srv/A/1\n/data/B/2\n",
        "runs-windows": b"C:\\A\\0\nC:\\A\\1\nD:\\B\\2\n",
        "runs-sixteen": sixteen.encode(),
        "runs-no-digit": b"/srv/A/x\n",
        "newline-list": b"SQLDbName\n\nDemo vault",
        "backslash-list": "Demo\\Second \u00c5\\".encode(),
    }


def manual_roff_seeds():
    """The help window's reader of manual pages: the project's own pages as shipped, and
    pages cut off inside an escape, a quoted macro argument or a .TP."""
    man = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "man")
    seeds = {}
    for name in sorted(os.listdir(man)):
        if name[-2:] in (".1", ".8"):
            with open(os.path.join(man, name), "rb") as f:
                seeds["page-" + name] = f.read()
    seeds.update({
        "cut-font": b".TH X 1\n.SH NAME\nx \\f",
        "cut-named": b".PP\nan \\(e",
        "open-quote": b'.BI /data " DIR\n',
        "tp-at-end": b".TP\n",
        "nofill-open": b".nf\n  a  b\n.br\n",
        "comment": b'.\\" a comment\ntext \\" after\n',
    })
    return seeds


def helper_input_seeds():
    """The configuration program's helper: folder arguments as the tree builds them
    (this computer, a remote computer, a deep folder) and bad ones, and its answer
    lines (done, a vault still there, cut off, not hex)."""
    return {
        "local-folder": "<local>\\Vaults".encode(),
        "remote-deep": "fileserver\\Archives\\2024\\Old".encode(),
        "computer-alone": b"<local>",
        "dot-dot": "<local>\\..\\etc".encode(),
        "empty-part": "<local>\\\\x".encode(),
        "utf8-name": "<local>\\Vaults \u00c5".encode(),
        "answer-done": b"0x00000000\n",
        "answer-vault-exists": b"0x80040429\n",
        "answer-cut": b"0x8004",
        "answer-not-hex": b"0xZZZZZZZZ\n",
        # Whole runs: operands (tab-separated) up to the first line feed, then standard input.
        "run-relocate": b"relocate\nDemo\n3\n/srv/corvane/vaults/Demo/3\n/srv/big/Demo/3\n",
        "run-relocate-network": b"relocate\nDemo\n15\n/srv/a/Demo/F\n//nas/share/Demo/F",
        "run-relocate-dot-dot": b"relocate\nDemo\n3\n/srv/a/Demo/3\n/srv/b/../../etc\n",
        "run-relocate-relative": b"relocate\nDemo\n3\n/srv/a/Demo/3\nDemo/3\n",
        "run-relocate-archive-16": b"relocate\nDemo\n16\n/srv/a/Demo/3\n/srv/b\n",
        "run-relocate-short": b"relocate\nDemo\n3\n",
        "run-new-folder": b"new-folder\t/srv/archives/Parts\n",
        "run-new-folder-system": b"new-folder\t/etc/corvane\n",
        "run-new-folder-dot-dot": b"new-folder\t/srv/a/../../etc\n",
        "run-new-folder-network": b"new-folder\t//nas/share/Parts\n",
        "progress-moving": b"moving 12",
        "progress-moved": b"moved 3",
        "run-registry-notifications": (
            "registry\nWindows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Notifications]\n"
            '"SendInterval"=dword:0000002a\n').encode(),
        "run-registry-vault-admin": (
            "registry\nWindows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Vaults\\Demo]\n"
            '"ConnectType"=dword:00000002\n'
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Vaults\\Demo\\VelloranUsers]\n"
            '"Admin"="01234567-89ab-cdef-0123-456789abcdef"\n'
            "[-HKEY_LOCAL_MACHINE\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Computers\\<local>\\Old]\n"
            ).encode(),
        "run-registry-refused-class": (
            "registry\nWindows Registry Editor Version 5.00\n\n"
            "[HKEY_CLASSES_ROOT\\CLSID\\{6F9619FF-8B86-D011-B42D-00C04FC964FF}\\InprocServer32]\n"
            '@="/tmp/evil.so"\n').encode(),
        "run-secret-store": "secret\tstore\t01234567-89ab-cdef-0123-456789abcdef\n".encode()
        + "s3cret".encode("utf-16-le"),
        "run-secret-bad-name": b"secret\tcheck\t../machine.key\npw",
        "run-remove-folder": "remove-folder\t<local>\\Archives\n".encode(),
    }


def samba_shares_seeds():
    """smb.conf texts as testparm -s prints them and as administrators write them:
    shares with paths, the special sections, comments, continued lines, printers."""
    return {
        "testparm": b"[global]\n\tserver role = standalone server\n\n[data]\n\tpath = /srv/data\n"
        b"\tread only = No\n\n[locked]\n\tpath = /srv/data\n\tvalid users = nobody2\n",
        "hand-written": b"; a comment\n# another\n[Docs]\n  Path=/srv/docs \n[homes]\n browseable = no\n"
        b"[printers]\n path = /var/spool/samba\n printable = yes\n",
        "continued": b"[long]\n path = /srv/a\\\n/b\n[docs]\n directory = /x\n[DOCS]\n path = /y\n",
        "broken": b"[unclosed\npath = /p\n[]\npath=/q\n= /r\n[p]\nprint ok = yes\npath=/s\n\\",
    }


def unknown_folder_seeds():
    tail = ") will be removed from the archive on the next scheduled run of the archive clean up."
    head = "The file (ID = 0000002f) has been deleted from the vault. The physical file ("
    return {
        "record": (head + "/srv/T/ArchiveTable/0000002f" + tail).encode(),
        "brackets-in-path": (head + "/srv/(a) b)/0000002f" + tail).encode(),
        "no-path": (head + tail).encode(),
        "cut": (head + "/srv/T/0000002f) will be removed").encode(),
        "other-record": b"Archive index error:  /v/00000021 (ID = 00000021, vault file a.txt, version 2); x",
        "empty": b"",
    }


TARGETS = {
    "HeaderFuzz": header_seeds,
    "BlobFuzz": blob_seeds,
    "VersionIndexFuzz": index_seeds,
    "IndexAppendMarkFuzz": index_append_mark_seeds,
    "PeerIndexFuzz": peer_index_seeds,
    "PeerRequestFuzz": peer_request_seeds,
    "RegFileFuzz": reg_seeds,
    "StrFileFuzz": lan_seeds,
    "ReplaceFileFuzz": replace_seeds,
    "UsersFileFuzz": users_file_seeds,
    "ArchiveMoveRecordFuzz": archive_move_record_seeds,
    "UserFileMergeFuzz": user_file_merge_seeds,
    "ProfileFileFuzz": profile_seeds,
    "MountInfoFuzz": mountinfo_seeds,
    "KeyBlobFuzz": key_blob_seeds,
    "DataStreamFuzz": data_stream_seeds,
    "ErrLogTailFuzz": errlog_seeds,
    "ControlReplyFuzz": control_reply_seeds,
    "ControlArgumentsFuzz": control_argument_seeds,
    "ForeignPeerFuzz": foreign_peer_seeds,
    "StatusFrameFuzz": status_frame_seeds,
    "UnknownFolderTextFuzz": unknown_folder_seeds,
    "GzipExpanderFuzz": gzip_seeds,
    "ScheduleSpecFuzz": schedule_seeds,
    "CheckTextsFuzz": check_text_seeds,
    "DateTimeTextFuzz": date_time_seeds,
    "BackupSettingsFuzz": backup_seeds,
    "BackupFileFuzz": backup_file_seeds,
    "DnsAnswerFuzz": dns_seeds,
    "ValueRangeFuzz": value_range_seeds,
    "NotificationRegistryFuzz": registry_seeds,
    "ClientCountLineFuzz": client_count_seeds,
    "TransactionLogFuzz": cold_log_seeds,
    "MediaDescriptionFuzz": media_description_seeds,
    "CommandStoreFuzz": command_store_seeds,
    "UserPictureFuzz": picture_seeds,
    "HelperInputFuzz": helper_input_seeds,
    "ManualRoffFuzz": manual_roff_seeds,
    "RemoteServerListsFuzz": remote_server_list_seeds,
    "SambaSharesFuzz": samba_shares_seeds,
    "BackupSettingsRecordFuzz": lambda: {k: v[:620] for k, v in backup_seeds().items()},
}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make-fuzz-corpus.py OUTPUT_FOLDER")
    out = sys.argv[1]
    for target, make in TARGETS.items():
        folder = os.path.join(out, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in make().items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
