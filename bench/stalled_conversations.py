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

Then a guessing attack: --guess-threads connections loop wrong log-ins of Admin from
--guessers loopback addresses (127.5.0.1 and on, each connection going through them in
turn). Once every address has been answered three times (its tries as a newcomer spent),
it times Admin's log-in beside the attack from the address the anchor logged in from
(known) and from addresses never used before (new, 127.6.0.1 and on), and counts the
guesses answered and Admin's log-ins refused.

    bench/stalled_conversations.py [--build build] [--stallers 10000] [--addresses 40]
                                   [--requests 20] [--guessers 1000] [--guess-threads 60]

Figures: the median and the largest time of each request (--requests of each), and how
many stallers the server still held (had not closed) when the requests ran; Admin's
log-in times from a known and from a new address during the guessing attack.

With --flood P,A,L (for example 6,7,30) it measures a flood of wrong log-ins instead of
the stallers: P processes, each looping wrong log-ins (102) of --flood-user (Admin) on L
connections from each of A loopback addresses of its own (127.0.1.x), all at once; it
prints the server's threads and the conversations it held paused (the waits it imposes
on log-ins: a try's turn, the delay after failures) and times the same requests beside
the flood (Admin's log-in from 127.0.0.1, which has logged in before).

With --evict N (for example 1100) it runs an eviction attack instead: an 8 MiB read
(document 8) whose reader pauses 25 s after its first MiB, then N loopback addresses
(127.7.x.y) each holding one log-in (102) that sends its key one byte every 2 s (so that
its waits stay young), reconnecting whenever the server closes it; after the pause the
read goes on, and the row says whether it came whole or was cut (and where), with the
attackers the server closed to make room. (A logged-in control session needs a system
account's password, which this measurement does not have: the integration test
MakingRoom.* holds one beside the same attack at a smaller scale.)
"""
import argparse
import multiprocessing
import os
import select
import socket
import statistics
import struct
import sys
import threading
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


def log_in(port, password, source="127.0.0.1"):
    """Admin's log-in (102) from `source`; the result in the record sent back."""
    with socket.create_connection(("127.0.0.1", port), timeout=120, source_address=(source, 0)) as c:
        c.sendall(header(OP_SIMPLE_CONNECT, VAULT))
        if word(c) != 0:
            raise SystemExit("stalled_conversations: the log-in was refused")
        aes = key_exchange(c)
        c.sendall(aes.seal(record({"user": "Admin", "password": password})))
        if word(c) != 0:
            raise SystemExit("stalled_conversations: the log-in's record was refused")
        answer = aes.open(recv_exact(c, Aes.sealed_size(1552)))
        return struct.unpack_from("<i", answer, 1544)[0] & 0xFFFFFFFF


def admin_login(port, source="127.0.0.1"):
    result = log_in(port, ADMIN_PASSWORD, source)
    if result != 0:
        raise SystemExit(f"stalled_conversations: Admin's log-in answered 0x{result:08X}")


def guessing_attack(port, guessers, threads, requests):
    """Admin's log-in from a known and from new addresses while `threads` connections loop
    wrong log-ins from `guessers` addresses."""
    addresses = [f"127.5.{i // 250}.{1 + i % 250}" for i in range(guessers)]
    answered = [0] * guessers
    stop = threading.Event()

    def guess(t):
        n = 0
        while not stop.is_set():
            i = (t + n * threads) % guessers
            n += 1
            try:
                log_in(port, "guess", addresses[i])
            except (OSError, wire_client.Failure, SystemExit):
                pass
            answered[i] += 1

    workers = [threading.Thread(target=guess, args=(t,), daemon=True) for t in range(threads)]
    start = time.monotonic()
    for w in workers:
        w.start()
    try:
        while min(answered) < 3 and time.monotonic() - start < 300:
            time.sleep(0.1)
        warm = time.monotonic() - start
        counted = sum(answered)
        figures = []
        for name, sources in (("known address", ["127.0.0.1"] * requests),
                              ("new address", [f"127.6.{k // 250}.{1 + k % 250}" for k in range(requests)])):
            times, failed = [], 0
            for source in sources:
                begin = time.monotonic()
                try:
                    admin_login(port, source)
                except (OSError, wire_client.Failure, SystemExit):
                    failed += 1  # refused (answered as a wrong password), reset or timed out
                times.append((time.monotonic() - begin) * 1000)
            figures.append(f"Admin log-in from a {name} {statistics.median(times):7.1f} ms median, "
                           f"{max(times):7.1f} ms largest" + (f" ({failed} of {len(times)} FAILED)" if failed else ""))
        rate = (sum(answered) - counted) / (time.monotonic() - start - warm)
    finally:
        stop.set()
        for w in workers:
            w.join()
    print(f"{threads} connections guessing Admin's password from {guessers} addresses (each answered 3 times "
          f"after {warm:.1f} s; {rate:.0f} guesses answered a second): " + "; ".join(figures))
    sys.stdout.flush()


def wrong_logins(port, user, addresses, loops, until):
    """One flood process: `loops` connections from each of `addresses` looping wrong
    log-ins of `user` until the monotonic time `until`; puts (answered, failed) on exit."""
    import threading

    counts = {"answered": 0, "failed": 0}
    lock = threading.Lock()

    def loop(source):
        while time.monotonic() < until:
            try:
                with socket.socket() as c:
                    c.settimeout(60)
                    c.bind((source, 0))
                    c.connect(("127.0.0.1", port))
                    c.sendall(header(OP_SIMPLE_CONNECT, VAULT))
                    word(c)
                    aes = key_exchange(c)
                    c.sendall(aes.seal(record({"user": user, "password": "wrong-" + os.urandom(4).hex()})))
                    word(c)
                    aes.open(recv_exact(c, Aes.sealed_size(1552)))
                with lock:
                    counts["answered"] += 1
            except (OSError, wire_client.Failure):
                with lock:
                    counts["failed"] += 1
                time.sleep(0.05)

    threads = [threading.Thread(target=loop, args=(a,), daemon=True) for a in addresses for _ in range(loops)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"  flood process {os.getpid()}: {counts['answered']} wrong log-ins answered, {counts['failed']} failed")
    sys.stdout.flush()


def eviction_attack(port, addresses, get_args, pause_seconds=25):
    """The 8 MiB read paused beside N trickling log-ins; prints the row."""
    big = os.path.join(os.path.dirname(get_args.out), "big.bin")
    with open(big, "rb") as f:
        expected = f.read()
    got = bytearray()
    outcome = {}
    paused = threading.Event()

    def download():
        try:
            control, data = wire_client.begin(get_args, OP_GET_FILE, 8, 1, 4242, 0, "")
            control.settimeout(pause_seconds + 60)
            data.settimeout(pause_seconds + 60)
            (size,) = struct.unpack("<q", recv_exact(data, 8))
            aes = key_exchange(data)
            left = size
            while left > 0:
                n = min(wire_client.PIECE, left)
                got.extend(aes.open(recv_exact(data, Aes.sealed_size(n))))
                left -= n
                if len(got) >= (1 << 20) and not paused.is_set():
                    paused.set()
                    time.sleep(pause_seconds)
            (n,) = struct.unpack("<i", recv_exact(data, 4))
            recv_exact(data, n)
            wire_client.finish(control)
            outcome["result"] = "whole" if bytes(got) == expected else f"changed ({len(got)} bytes)"
        except (OSError, wire_client.Failure) as e:
            outcome["result"] = f"CUT at {len(got)} bytes ({type(e).__name__})"
        paused.set()

    reader = threading.Thread(target=download)
    reader.start()
    paused.wait(60)
    sources = [f"127.7.{1 + i // 250}.{1 + i % 250}" for i in range(addresses)]
    key_length = struct.pack("<i", 256)  # a key of 256 bytes, never all sent
    held = {}  # source -> [socket, bytes sent]
    closed = reconnects = 0
    stop = time.monotonic() + pause_seconds - 2

    def connect(source):
        s = socket.socket()
        s.setblocking(False)
        s.bind((source, 0))
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        return s

    pending_header = {}
    for source in sources:
        s = connect(source)
        held[source] = [s, 0]
        pending_header[source] = header(OP_SIMPLE_CONNECT, VAULT)
    while time.monotonic() < stop:
        for source, entry in held.items():
            s = entry[0]
            try:
                while s.recv(65536, socket.MSG_DONTWAIT):
                    pass
                # An orderly end: closed by the server.
                raise ConnectionResetError
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
                s.close()
                entry[0], entry[1] = connect(source), 0
                pending_header[source] = header(OP_SIMPLE_CONNECT, VAULT)
                reconnects += 1
                continue
            try:
                if source in pending_header:
                    s.send(pending_header[source])
                    del pending_header[source]
                else:
                    byte = key_length[entry[1]:entry[1] + 1] if entry[1] < 4 else b"\0"
                    entry[1] += s.send(byte)
            except BlockingIOError:
                pass
            except OSError:
                pass
        time.sleep(2)
    for entry in held.values():
        entry[0].close()
    reader.join()
    print(f"eviction attack, {addresses} addresses each holding one log-in that sends a byte every 2 s "
          f"(closed by the server {closed} times, reconnected): the 8 MiB read whose reader paused "
          f"{pause_seconds} s came {outcome.get('result', 'not at all')}")
    sys.stdout.flush()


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
    parser.add_argument("--guessers", type=int, default=1000, help="addresses of the guessing attack (0: none)")
    parser.add_argument("--guess-threads", type=int, default=60)
    parser.add_argument("--keep", action="store_true", help="keep the state root (its event log) and print its path")
    parser.add_argument("--flood", default="", help="P,A,L: a flood of wrong log-ins instead of the stallers")
    parser.add_argument("--flood-user", default="Admin")
    parser.add_argument("--flood-seconds", type=int, default=60)
    parser.add_argument("--evict", type=int, default=0, help="N: an eviction attack from N addresses instead")
    args = parser.parse_args()
    raise_descriptor_limit("stalled_conversations", max(args.stallers, args.evict) + 512)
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
                times, failed, why = [], 0, {}
                for _ in range(args.requests):
                    start = time.monotonic()
                    try:
                        request(port)
                    except (OSError, wire_client.Failure, SystemExit) as e:
                        failed += 1  # refused, reset or timed out: its time counts all the same
                        reason = type(e).__name__ + (f": {e}" if str(e) else "")
                        why[reason] = why.get(reason, 0) + 1
                    times.append((time.monotonic() - start) * 1000)
                figures.append(f"{name} {statistics.median(times):7.1f} ms median, {max(times):7.1f} ms largest" +
                               (f" ({failed} of {len(times)} FAILED: " +
                                ", ".join(f"{n} x {r}" for r, n in why.items()) + ")" if failed else ""))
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

        if args.evict:
            big = os.path.join(root, "big.bin")
            with open(big, "wb") as f:
                f.write(os.urandom(8 << 20))
            bench.add_file(8, big)
            eviction_attack(port, args.evict, get_args)
            return

        if args.flood:
            processes, addresses, loops = (int(v) for v in args.flood.split(","))
            until = time.monotonic() + args.flood_seconds
            flooders = []
            for p in range(processes):
                sources = [f"127.0.1.{10 + p * addresses + a}" for a in range(addresses)]
                proc = multiprocessing.Process(target=wrong_logins,
                                               args=(port, args.flood_user, sources, loops, until))
                proc.start()
                flooders.append(proc)
            label = (f"a flood of wrong {args.flood_user} log-ins, {processes} x {addresses} addresses x "
                     f"{loops} connections")
            time.sleep(min(10, args.flood_seconds / 4))  # the flood under way
            state(label)
            timed(f"during {label}")
            state(label)
            for proc in flooders:
                proc.join()
            timed("after the flood")
            wait_for(settled, 120, "the server's settling after the flood")
            state("after the flood")
            return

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

        if args.guessers:
            guessing_attack(port, args.guessers, args.guess_threads, args.requests)
            wait_for(settled, 120, "the server's settling after the guessing")
            state("after the guessing")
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
