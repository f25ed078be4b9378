#!/usr/bin/env python3
"""Memory of idle connections (a measurement, not a test).

Starts this build's server (CorvaneService -Service) on a throwaway state root set up as
scripts/run.sh sets up a new one (one vault, "Bench"), on free ports, with the connection
bounds raised (MaxConnectionThreads and MaxWaitingConnections above the largest count,
MaxConnectionsPerAddress 0, HeaderTimeoutSeconds 600), adds a 4 KiB document, and times
reads of it (a new client and conversation each: the wire client of the transfer tests
in this process, and a cvfile get process, its start included) with no idle connection. Then for each count it opens N connections that send
nothing, spread over several loopback addresses, waits until the server holds a
descriptor for each, prints the server's resident (VmRSS) and virtual (VmSize) memory and
threads next to the figures before the connections, times the same read again while
they are held, then closes them and goes on with the next count.

    bench/idle_connections.py [--build build] [--counts 1000,10000] [--addresses 20]
                              [--stack-kb N] [--reads 20]

--stack-kb sets ConnectionThreadStackKB (default: the server's own, 256); --reads the
number of timed reads (their median and largest time are printed).
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_server import TRANSFER, BenchServer, open_fds, proc_status, raise_descriptor_limit  # noqa: E402
from bench_server import TOP, print_load_average, wait_for as wait_for_  # noqa: E402

sys.path.insert(0, TRANSFER)
import wire_client  # noqa: E402  (the independent client of the transfer tests)


def wait_for(condition, seconds, what):
    wait_for_("idle_connections", condition, seconds, what)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--counts", default="1000,10000")
    parser.add_argument("--addresses", type=int, default=20)
    parser.add_argument("--stack-kb", type=int)
    parser.add_argument("--reads", type=int, default=20)
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]

    raise_descriptor_limit("idle_connections", max(counts) + 256)
    settings = {"MaxConnectionsPerAddress": 0, "MaxConnectionThreads": max(counts) + 64,
                "MaxWaitingConnections": max(counts) + 64, "HeaderTimeoutSeconds": 600}
    if args.stack_kb:
        settings["ConnectionThreadStackKB"] = args.stack_kb
    bench = BenchServer("idle_connections", args.build, "Bench", settings, prefix="cv-idle-")
    try:
        bench.start(30)
        server, port, root, env = bench.process, bench.port, bench.root, bench.env
        settled = bench.settled
        cvfile = [bench.bin("cvfile"), "--host", "127.0.0.1", "--port", str(port)]
        small = os.path.join(root, "small.bin")
        with open(small, "wb") as f:
            f.write(os.urandom(4096))
        bench.add_file(7, small)
        back = os.path.join(root, "back.bin")

        def check_back():
            with open(back, "rb") as a, open(small, "rb") as b:
                if a.read() != b.read():
                    raise SystemExit("idle_connections: the 4 KiB read came back changed")

        def timed_reads():
            # In this process (the wire client: both connections, both key exchanges, the
            # data and the digest), and as a new cvfile process (its start included).
            inside, outside = [], []
            get = argparse.Namespace(port=port, vault="Bench", file_id=7, revision=1, uid=4242, out=back)
            for _ in range(args.reads):
                start = time.monotonic()
                wire_client.get(get)
                inside.append((time.monotonic() - start) * 1000)
                check_back()
                start = time.monotonic()
                subprocess.run(cvfile + ["get", "--vault", "Bench", "--file-id", "7", "--revision", "1", "--uid",
                                         "4242", back], env=env, check=True, stdout=subprocess.DEVNULL)
                outside.append((time.monotonic() - start) * 1000)
                check_back()
            return (f"4 KiB get {statistics.median(inside):6.1f} ms median, {max(inside):6.1f} ms largest "
                    f"(cvfile process: {statistics.median(outside):6.1f} ms median, {max(outside):6.1f} ms largest)")

        wait_for(settled, 30, "the server's settling")
        base = proc_status(server.pid)
        base_fds = open_fds(server.pid)
        stack = f"{args.stack_kb} KiB" if args.stack_kb else "default"
        print(f"server pid {server.pid}, connection stack {stack}: {base['Threads']} threads, "
              f"RSS {base['VmRSS'] / 1024:.1f} MiB, virtual {base['VmSize'] / 1024:.1f} MiB")
        print(f"     0 idle connections: {timed_reads()}")
        sys.stdout.flush()
        for n in counts:
            opened = []
            for i in range(n):
                s = socket.socket()
                s.bind((f"127.0.0.{2 + i % args.addresses}", 0))
                s.connect(("127.0.0.1", port))
                opened.append(s)
            # Held: the server has a descriptor for each (and, if it gives idle connections
            # threads, the threads are running).
            wait_for(lambda: open_fds(server.pid) >= base_fds + n, 50, f"{n} accepted connections")
            time.sleep(1)
            now = proc_status(server.pid)
            rss = now["VmRSS"] - base["VmRSS"]
            virt = now["VmSize"] - base["VmSize"]
            print(f"{n:6d} idle connections: RSS {now['VmRSS'] / 1024:8.1f} MiB (+{rss / 1024:.1f} MiB, "
                  f"{rss / n:.1f} KiB each), virtual {now['VmSize'] / 1024:9.1f} MiB (+{virt / 1024:.1f} MiB, "
                  f"{virt / n:.1f} KiB each), {now['Threads']} threads")
            sys.stdout.flush()
            print(f"{n:6d} idle connections: {timed_reads()}")
            sys.stdout.flush()
            for s in opened:
                s.close()
            wait_for(lambda: open_fds(server.pid) <= base_fds + 8 and
                     proc_status(server.pid)["Threads"] <= base["Threads"], 60, "the connections' end")
    finally:
        bench.stop()


if __name__ == "__main__":
    print_load_average("start")
    try:
        main()
    finally:
        print_load_average("end")
