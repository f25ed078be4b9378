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

With --rounds-of SCENARIO it drives one flood from loopback addresses and prints a row
per round (--rounds, every --round-seconds): a new client's identify, 4 KiB get and
Admin's log-in (from 127.0.0.1, which logged in before), each with its time in ms or
FAILED and why; the server's threads (then and the most over the round, by a sample
every 50 ms), resident memory and descriptors; the event log's
lines a minute over the round; the machine's load average. SCENARIO is one of
  young-stalls   --addresses-of-flood A (1280) addresses each holding one log-in (102)
                 that sent its header and nothing more, renewed every --renew-ms (800);
  paused-logins  --flood-processes P x --addresses-of-flood A x --loops L connections
                 looping wrong log-ins of Admin (10 x 32 x 32: 10,240 at once);
  control-logins A addresses x L connections looping wrong control log-ins (136) of
                 --control-user (root) through the system's password check (PAM);
  header-bodies  A addresses x --bodies N (12) connections each holding a header body
                 of --body-kib (320) KiB but its last byte, renewed when closed.
For example (the whole table of issue-sized floods, one after another):

    for s in young-stalls paused-logins control-logins header-bodies; do
      taskset -c 2-7 bench/stalled_conversations.py --rounds-of $s
    done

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
import subprocess
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_server import TOP, TRANSFER, BenchServer, open_fds, print_load_average, proc_status  # noqa: E402
from bench_server import raise_descriptor_limit, thread_names  # noqa: E402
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


def loop_attempts(sources, loops, until, attempt):
    """Runs `loops` threads for each source address, each calling attempt(source) until
    the monotonic time `until`; a failed attempt (OSError, wire_client.Failure) is
    counted and followed by 50 ms. Answers (answered, failed)."""
    counts = {"answered": 0, "failed": 0}
    lock = threading.Lock()

    def loop(source):
        while time.monotonic() < until:
            try:
                attempt(source)
                with lock:
                    counts["answered"] += 1
            except (OSError, wire_client.Failure):
                with lock:
                    counts["failed"] += 1
                time.sleep(0.05)

    threads = [threading.Thread(target=loop, args=(a,), daemon=True) for a in sources for _ in range(loops)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return counts["answered"], counts["failed"]


def wrong_logins(port, user, addresses, loops, until):
    """One flood process: `loops` connections from each of `addresses` looping wrong
    log-ins of `user` until the monotonic time `until`; puts (answered, failed) on exit."""

    def attempt(source):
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

    answered, failed = loop_attempts(addresses, loops, until, attempt)
    print(f"  flood process {os.getpid()}: {answered} wrong log-ins answered, {failed} failed")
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


def young_stalls(port, sources, renew_ms, until):
    """One flood process: each of `sources` holds one log-in (102) that sent its header
    and nothing more, closed and opened again every `renew_ms` (spread over the period)."""
    held = {}
    period = renew_ms / 1000.0
    start = time.monotonic()
    tick = 0
    frame = header(OP_SIMPLE_CONNECT, VAULT)
    opened = failed = 0
    while time.monotonic() < until:
        due = start + tick * period / len(sources)
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        source = sources[tick % len(sources)]
        tick += 1
        old = held.pop(source, None)
        if old is not None:
            old.close()
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((source, 0))
            try:
                s.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            held[source] = s
            opened += 1
        except OSError:
            s.close()
            failed += 1
            continue
        # Its header as soon as the connection is up (sent at the next renewal's look
        # at the latest); nothing more.
        try:
            s.send(frame)
        except OSError:
            pass
    for s in held.values():
        s.close()
    print(f"  young-stall process {os.getpid()}: {opened} stalls opened, {failed} failed to open", flush=True)


def control_logins(port, user, sources, loops, until):
    """One flood process: `loops` connections from each of `sources` looping wrong
    control log-ins (136) of `user` until `until`."""
    from control_peer import Control, record as control_record  # noqa: E402

    class From(Control):
        def __init__(self, source):
            self.sock = socket.socket()
            self.sock.settimeout(60)
            self.sock.bind((source, 0))
            self.sock.connect(("127.0.0.1", port))
            guid = uuid.uuid4()
            self.sock.sendall(wire_client.plain_frame(guid, wire_client.header_body(guid, 116, 0, 0, 0, 0, "", "")))
            (self.first,) = struct.unpack("<I", recv_exact(self.sock, 4))
            if self.first != 0:
                raise wire_client.Failure("the control connection was refused")
            self.aes = key_exchange(self.sock)
            self.second = self.word()

    def attempt(source):
        c = From(source)
        try:
            c.header(136)
            if c.word() == 0:
                c.blob(b"")
                c.send(control_record({"user": user, "password": "wrong-" + os.urandom(4).hex()}))
                c.word()
        finally:
            c.sock.close()

    answered, failed = loop_attempts(sources, loops, until, attempt)
    print(f"  control flood process {os.getpid()}: {answered} wrong control log-ins answered, {failed} failed",
          flush=True)


def header_bodies(port, sources, per_source, body_kib, until):
    """One flood process: `per_source` connections from each of `sources`, each holding a
    header body of `body_kib` KiB but its last byte (opened again when the server closes
    it, at most once a second each)."""
    guid = uuid.uuid4()
    length = body_kib * 1024
    body = struct.pack("<i", 2) + guid.bytes_le + struct.pack("<i", 17)  # a version-UID update
    body += bytes(length - len(body))
    frame = guid.bytes_le + struct.pack("<ii", -1, length) + body
    held = []  # [socket, sent, source, opened at]

    def open_one(source):
        s = socket.socket()
        s.setblocking(False)
        s.bind((source, 0))
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        return [s, 0, source, time.monotonic()]

    for source in sources:
        for _ in range(per_source):
            held.append(open_one(source))
    reopened = 0
    while time.monotonic() < until:
        for i, entry in enumerate(held):
            s, sent, source, at = entry
            closed = False
            try:
                if s.recv(65536, socket.MSG_DONTWAIT) == b"":
                    closed = True
            except BlockingIOError:
                pass
            except OSError:
                closed = True
            if closed:
                s.close()
                if time.monotonic() - at >= 1:
                    held[i] = open_one(source)
                    reopened += 1
                else:
                    held[i] = [socket.socket(), len(frame), source, at]  # a placeholder until its second is up
                continue
            if sent < len(frame) - 1:
                try:
                    entry[1] += s.send(frame[sent:len(frame) - 1])
                except (BlockingIOError, OSError):
                    pass
        time.sleep(0.2)
    for entry in held:
        entry[0].close()
    print(f"  header-body process {os.getpid()}: {len(held)} held, opened again {reopened} times", flush=True)


def event_rows(root):
    """Rows of the server's event log (eventlog.db in its state root); None when it
    cannot be read."""
    import sqlite3

    try:
        with sqlite3.connect(f"file:{os.path.join(root, 'eventlog.db')}?mode=ro", uri=True, timeout=5) as db:
            return db.execute("SELECT COUNT(*) FROM events").fetchone()[0]
    except sqlite3.Error:
        return None


def stall_header(op):
    """The whole header of a read of document 7 (version 1) or of a log-in."""
    if op == OP_SIMPLE_CONNECT:
        return header(OP_SIMPLE_CONNECT, VAULT)
    guid = uuid.uuid4()
    return wire_client.plain_frame(guid, wire_client.header_body(guid, OP_GET_FILE, 7, 1, 4242, 0, VAULT, ""))


SCENARIOS = {  # (processes, addresses, loops) by default
    "young-stalls": (4, 1280, 1),
    "paused-logins": (10, 320, 32),
    "control-logins": (8, 120, 16),
    "header-bodies": (4, 200, 1),
}


def pinned(cpus, target, target_args):
    """Runs a flood process's target on `cpus` (set before it starts any thread)."""
    os.sched_setaffinity(0, cpus)
    target(*target_args)


def flood_rounds(args, bench, get, state):
    """The flood of args.rounds_of and a row per round beside it."""
    server, port, root = bench.process, bench.port, bench.root
    scenario = args.rounds_of
    processes, addresses, loops = SCENARIOS[scenario]
    processes = args.flood_processes or processes
    addresses = args.addresses_of_flood or addresses
    loops = args.loops or loops
    seconds = args.rounds * args.round_seconds + 15
    until = time.monotonic() + seconds
    sources = [f"127.{8 + i // 62500}.{(i // 250) % 250}.{1 + i % 250}" for i in range(addresses)]
    shares = [sources[p::processes] for p in range(processes)]
    if scenario == "young-stalls":
        targets = [(young_stalls, (port, share, args.renew_ms, until)) for share in shares]
        what = f"{addresses} addresses each holding one young log-in stall, renewed every {args.renew_ms} ms"
    elif scenario == "paused-logins":
        # One program of this build (bench/LoginFlood.cpp) drives every connection, on a
        # thread per flood CPU: the Python clients reach about a tenth of 10,240 at once.
        targets = []
        driver = [os.path.join(os.path.abspath(args.build), "bin", "login_flood"), "--port", str(port), "--vault",
                  VAULT, "--user", "Admin", "--addresses", str(addresses), "--loops", str(loops), "--seconds",
                  str(seconds)]
        what = (f"{addresses} addresses x {loops} connections looping wrong Admin log-ins ({addresses * loops} at "
                f"once, bench/LoginFlood.cpp)")
    elif scenario == "control-logins":
        targets = [(control_logins, (port, args.control_user, share, loops, until)) for share in shares]
        what = (f"{addresses} addresses x {loops} connections looping wrong control log-ins of "
                f"{args.control_user} ({addresses * loops} at once)")
    else:
        targets = [(header_bodies, (port, share, args.bodies, args.body_kib, until)) for share in shares]
        what = (f"{addresses} addresses x {args.bodies} held header bodies of {args.body_kib} KiB "
                f"({addresses * args.bodies * args.body_kib / 1024:.0f} MiB if all were held)")
    state("before the flood")
    print(f"flood: {what}" + (f", from {processes} processes" if targets else ""))
    print(f"{'round':>5} {'identify':>10} {'4 KiB get':>10} {'Admin':>10} {'threads':>7} {'most':>5} {'RSS MiB':>8} "
          f"{'fds':>6} {'log/min':>8} {'load 1m':>7}  failures")
    # The CPUs this script may use, split so that the flood's clients (Python, many
    # threads each) do not starve the timed client or the server: the timed client on
    # the first, the server on half of the rest, the flood on the others.
    cpus = sorted(os.sched_getaffinity(0))
    flooding = cpus
    if len(cpus) >= 4:
        timer, rest = cpus[:1], cpus[1:]
        serving, flooding = rest[:len(rest) // 2], rest[len(rest) // 2:]
        if not targets:
            # The flood program (paused-logins) needs about half a CPU for 10,240
            # connections: one CPU for it, the rest for the server.
            serving, flooding = rest[:-1], rest[-1:]
        os.sched_setaffinity(0, timer)
        for task in os.listdir(f"/proc/{server.pid}/task"):
            try:
                os.sched_setaffinity(int(task), serving)  # threads it starts later inherit it
            except OSError:
                pass  # a thread that ended meanwhile
        print(f"CPUs: timed client {timer}, server {serving}, flood {flooding}")
    flooders = []
    for target, target_args in targets:
        proc = multiprocessing.Process(target=pinned, args=(flooding, target, target_args))
        proc.start()
        flooders.append(proc)
    flood_program = None
    if not targets:
        flood_program = subprocess.Popen(driver + ["--threads", str(max(2, len(flooding)))],
                                         preexec_fn=lambda: os.sched_setaffinity(0, flooding))
    # The server's threads every 50 ms (its status line, cheap beside the timed client):
    # the most over each round, and over the whole flood.
    most = {"round": 0, "flood": 0}
    sampling = threading.Event()

    def sample_threads():
        while not sampling.wait(0.05):
            try:
                threads = proc_status(server.pid)["Threads"]
            except OSError:
                return
            most["round"] = max(most["round"], threads)
            most["flood"] = max(most["flood"], threads)

    sampler = threading.Thread(target=sample_threads, daemon=True)
    sampler.start()
    requests = (("identify", identify), ("4 KiB get", get), ("Admin", admin_login))
    worst = {name: 0.0 for name, _ in requests}
    failures = {name: 0 for name, _ in requests}
    try:
        time.sleep(min(8, args.round_seconds * 2))  # the flood under way
        rows_before, at = event_rows(root), time.monotonic()
        for round_no in range(1, args.rounds + 1):
            begin = time.monotonic()
            cells, why = [], []
            for name, request in requests:
                start = time.monotonic()
                try:
                    request(port)
                    ms = (time.monotonic() - start) * 1000
                    cells.append(f"{ms:8.0f}ms")
                except (OSError, wire_client.Failure, SystemExit) as e:
                    ms = (time.monotonic() - start) * 1000
                    failures[name] += 1
                    cells.append(f"{'FAILED':>10}")
                    why.append(f"{name}: {type(e).__name__}{': ' + str(e) if str(e) else ''} after {ms:.0f} ms")
                worst[name] = max(worst[name], ms)
            now = proc_status(server.pid)
            rows, now_at = event_rows(root), time.monotonic()
            per_minute = "?" if rows is None or rows_before is None else f"{(rows - rows_before) * 60 / (now_at - at):.0f}"
            rows_before, at = rows, now_at
            with open("/proc/loadavg") as f:
                load = f.read().split()[0]
            round_most, most["round"] = max(most["round"], now["Threads"]), 0
            print(f"{round_no:>5} {cells[0]} {cells[1]} {cells[2]} {now['Threads']:>7} {round_most:>5} "
                  f"{now['VmRSS'] / 1024:>8.0f} "
                  f"{open_fds(server.pid):>6} {per_minute:>8} {load:>7}  " + "; ".join(why), flush=True)
            left = args.round_seconds - (time.monotonic() - begin)
            if left > 0:
                time.sleep(left)
    finally:
        for proc in flooders:
            proc.join(seconds + 60)
            if proc.is_alive():
                proc.terminate()
        if flood_program:
            try:
                flood_program.wait(seconds + 60)
            except subprocess.TimeoutExpired:
                flood_program.kill()
                flood_program.wait()
    sampling.set()
    sampler.join()
    print("largest times: " + ", ".join(f"{n} {worst[n]:.0f} ms" for n in worst) + "; failed: " +
          ", ".join(f"{n} {failures[n]} of {args.rounds}" for n in failures) +
          f"; the server's threads at most {most['flood']}")
    time.sleep(5)
    state("5 s after the flood")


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
    parser.add_argument("--rounds-of", default="", choices=["", "young-stalls", "paused-logins", "control-logins",
                                                            "header-bodies"],
                        help="drive this flood and print a row per round (see above)")
    parser.add_argument("--rounds", type=int, default=12)
    parser.add_argument("--round-seconds", type=float, default=5)
    parser.add_argument("--addresses-of-flood", type=int, default=0, help="A (default per scenario)")
    parser.add_argument("--flood-processes", type=int, default=0, help="P (default per scenario)")
    parser.add_argument("--loops", type=int, default=0, help="L (default per scenario)")
    parser.add_argument("--renew-ms", type=int, default=800)
    parser.add_argument("--control-user", default="root")
    parser.add_argument("--bodies", type=int, default=12)
    parser.add_argument("--body-kib", type=int, default=320)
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
            names = ", ".join(f"{name} {n}" for name, n in thread_names(server.pid).most_common())
            print(f"{label}: {now['Threads']} threads ({names}), RSS {now['VmRSS'] / 1024:.1f} MiB, "
                  f"virtual {now['VmSize'] / 1024:.1f} MiB")
            sys.stdout.flush()

        wait_for(settled, 30, "the server's settling")
        state("no stallers")
        timed("anchor, no stallers")

        if args.rounds_of:
            flood_rounds(args, bench, get, state)
            return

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
