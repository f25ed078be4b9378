#!/usr/bin/env python3
"""A new client beside stalled conversations (a measurement, not a test).

Starts this build's server (CorvaneService -Service) on a throwaway state root set up as
scripts/run.sh sets up a new one (one vault, "Bench", whose administrator "Admin" has a
password), on free ports, with the server's own connection bounds (none is raised),
adds a 4 KiB document and times a new client's three requests, each on a connection of
its own: identify (260), the document's read (12, both connections and both key
exchanges, the data and its digest) and Admin's log-in (102: key exchange, record,
answer). That is the anchor. Then it opens N stallers spread over several loopback
addresses (a socket bound to 127.0.0.10, .11, ... before it connects), each sending the
whole header of a document read or a log-in and then nothing, plus one more staller in
a log-in from an address of its own; prints the server's threads and resident memory
and times the same requests beside them; closes the stallers and times them once more.

    bench/stalled_conversations.py [--build build] [--stallers 10000] [--addresses 40]
                                   [--requests 20]

Figures: the median and the largest time of each request (--requests of each), and how
many stallers the server still held (had not closed) when the requests ran.
"""
import argparse
import os
import select
import socket
import statistics
import struct
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_server import TOP, TRANSFER, BenchServer, print_load_average, proc_status, raise_descriptor_limit  # noqa: E402
from bench_server import wait_for as wait_for_  # noqa: E402

sys.path.insert(0, TRANSFER)
import wire_client  # noqa: E402  (the independent client of the transfer tests)
from login_peer import header, record  # noqa: E402
from wire_client import Aes, key_exchange, recv_exact  # noqa: E402

OP_GET_FILE, OP_SIMPLE_CONNECT, OP_IDENTIFY = 12, 102, 260
VAULT = "Bench"
ADMIN_PASSWORD = "bench-" + os.urandom(6).hex()


def wait_for(condition, seconds, what):
    wait_for_("stalled_conversations", condition, seconds, what)


def word(sock):
    return struct.unpack("<I", recv_exact(sock, 4))[0]


def identify(port):
    with socket.create_connection(("127.0.0.1", port), timeout=120) as c:
        c.sendall(header(OP_IDENTIFY, VAULT))
        if word(c) != 0 or word(c) != 0x43564653:
            raise SystemExit("stalled_conversations: identify answered wrongly")


def admin_login(port):
    with socket.create_connection(("127.0.0.1", port), timeout=120) as c:
        c.sendall(header(OP_SIMPLE_CONNECT, VAULT))
        if word(c) != 0:
            raise SystemExit("stalled_conversations: the log-in was refused")
        aes = key_exchange(c)
        c.sendall(aes.seal(record({"user": "Admin", "password": ADMIN_PASSWORD})))
        if word(c) != 0:
            raise SystemExit("stalled_conversations: the log-in's record was refused")
        answer = aes.open(recv_exact(c, Aes.sealed_size(1552)))
        (result,) = struct.unpack_from("<i", answer, 1544)
        if result != 0:
            raise SystemExit(f"stalled_conversations: Admin's log-in answered 0x{result & 0xFFFFFFFF:08X}")


def stall_header(op):
    """The whole header of a read of document 7 (version 1) or of a log-in."""
    if op == OP_SIMPLE_CONNECT:
        return header(OP_SIMPLE_CONNECT, VAULT)
    guid = uuid.uuid4()
    return wire_client.plain_frame(guid, wire_client.header_body(guid, OP_GET_FILE, 7, 1, 4242, 0, VAULT, ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--stallers", type=int, default=10000)
    parser.add_argument("--addresses", type=int, default=40)
    parser.add_argument("--requests", type=int, default=20)
    parser.add_argument("--keep", action="store_true", help="keep the state root (its event log) and print its path")
    args = parser.parse_args()
    raise_descriptor_limit("stalled_conversations", args.stallers + 512)
    bench = BenchServer("stalled_conversations", args.build, VAULT, admin_password=ADMIN_PASSWORD,
                        prefix="cv-stalls-")
    stallers = []
    try:
        bench.start(120)
        server, port, root = bench.process, bench.port, bench.root
        settled = bench.settled
        small = os.path.join(root, "small.bin")
        with open(small, "wb") as f:
            f.write(os.urandom(4096))
        bench.add_file(7, small)
        back = os.path.join(root, "back.bin")
        get_args = argparse.Namespace(port=port, vault=VAULT, file_id=7, revision=1, uid=4242, out=back)

        def get(_port):
            wire_client.get(get_args)
            with open(back, "rb") as a, open(small, "rb") as b:
                if a.read() != b.read():
                    raise SystemExit("stalled_conversations: the 4 KiB read came back changed")

        def held():
            # Stallers the server has not closed: what the server sent them (its first
            # words) is read and dropped; an open one then has nothing more to read, a
            # closed one reads as the end or a reset.
            alive = 0
            for s in stallers:
                try:
                    while s.recv(65536, socket.MSG_DONTWAIT):
                        pass
                except BlockingIOError:
                    alive += 1
                except OSError:
                    pass
            return alive

        def timed(label):
            figures = []
            for name, request in (("identify", identify), ("4 KiB get", get), ("Admin log-in", admin_login)):
                times, failed = [], 0
                for _ in range(args.requests):
                    start = time.monotonic()
                    try:
                        request(port)
                    except (OSError, wire_client.Failure, SystemExit):
                        failed += 1  # refused, reset or timed out: its time counts all the same
                    times.append((time.monotonic() - start) * 1000)
                figures.append(f"{name} {statistics.median(times):7.1f} ms median, {max(times):7.1f} ms largest" +
                               (f" ({failed} of {len(times)} FAILED)" if failed else ""))
            print(f"{label}: " + "; ".join(figures))
            sys.stdout.flush()

        def state(label):
            now = proc_status(server.pid)
            print(f"{label}: {now['Threads']} threads, RSS {now['VmRSS'] / 1024:.1f} MiB, "
                  f"virtual {now['VmSize'] / 1024:.1f} MiB")
            sys.stdout.flush()

        wait_for(settled, 30, "the server's settling")
        state("no stallers")
        timed("anchor, no stallers")

        start = time.monotonic()
        for i in range(args.stallers + 1):
            s = socket.socket()
            s.bind((f"127.0.0.{10 + i % args.addresses}" if i < args.stallers else "127.0.0.9", 0))
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            stallers.append(s)
        # Each sends its whole header once its connection is up (a refused one is left).
        pending = {s: stall_header(OP_GET_FILE if i % 2 == 0 else OP_SIMPLE_CONNECT) for i, s in enumerate(stallers)}
        pending[stallers[-1]] = stall_header(OP_SIMPLE_CONNECT)
        by_fd = {s.fileno(): s for s in pending}
        poller = select.poll()
        for fd in by_fd:
            poller.register(fd, select.POLLOUT)
        deadline = time.monotonic() + 60
        while pending and time.monotonic() < deadline:
            for fd, _ in poller.poll(1000):
                poller.unregister(fd)
                s = by_fd[fd]
                try:
                    s.send(pending.pop(s))
                except OSError:
                    pending.pop(s, None)
        opened = time.monotonic() - start
        wait_for(settled, 120, "the server's settling beside the stallers")
        print(f"{args.stallers} stallers from {args.addresses} addresses (+1 in a log-in) sent their headers in "
              f"{opened:.1f} s; the server holds {held()} of them")
        state(f"{args.stallers} stallers")
        timed(f"beside {args.stallers} stallers")
        print(f"after the requests the server holds {held()} stallers")

        for s in stallers:
            s.close()
        stallers = []
        timed("at once after closing them")
        wait_for(settled, 120, "the server's settling after the stallers")
        state("after the stallers")
    finally:
        for s in stallers:
            s.close()
        bench.stop(keep=args.keep)


if __name__ == "__main__":
    print_load_average("start")
    try:
        main()
    finally:
        print_load_average("end")
