#!/usr/bin/env python3
"""Memory of idle connections (a measurement, not a test).

Starts this build's server (CorvaneService -Service) on a throwaway state root set up as
scripts/run.sh sets up a new one, on free ports, with the connection bounds raised
(MaxConnectionThreads above the largest count, MaxConnectionsPerAddress 0), opens N
connections that send nothing, spread over several loopback addresses, waits until the
server runs a thread for each, and prints the server's resident (VmRSS) and virtual
(VmSize) memory next to the figures before the connections, then closes them and goes on
with the next count. The server closes a connection that sends no request header within
60 s, so each count is measured as soon as its threads run.

    bench/idle_connections.py [--build build] [--counts 1000,10000] [--addresses 20]
                              [--stack-kb N]

--stack-kb sets ConnectionThreadStackKB (default: the server's own, 256).
"""
import argparse
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SERVER_KEY = r"HKLM\Software\Quillmont\Applications\Halvane Tavrell\Corvane"
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def proc_status(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmSize", "Threads"):
                values[name] = int(rest.split()[0])
    return values


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit(f"idle_connections: {what} did not happen within {seconds} s")
        time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--counts", default="1000,10000")
    parser.add_argument("--addresses", type=int, default=20)
    parser.add_argument("--stack-kb", type=int)
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    bin_dir = os.path.join(os.path.abspath(args.build), "bin")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < max(counts) + 256:
        raise SystemExit(f"idle_connections: the descriptor limit {hard} is below {max(counts) + 256}")

    root = tempfile.mkdtemp(prefix="cv-idle-")
    env = dict(os.environ, CORVANE_ROOT=root, CORVANE_UNIT_DIR=os.path.join(root, "systemd"))
    server = None
    try:
        def run(*argv):
            subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)

        reg = os.path.join(bin_dir, "cvreg")
        port = free_port()
        run(reg, "import", os.path.join(TOP, "config", "first-run.reg"))
        settings = {"ServerPort": port, "BroadcastPort": free_port(), "MaxConnectionsPerAddress": 0,
                    "MaxConnectionThreads": max(counts) + 64}
        if args.stack_kb:
            settings["ConnectionThreadStackKB"] = args.stack_kb
        for name, value in settings.items():
            run(reg, "add", SERVER_KEY, "/v", name, "/t", "REG_DWORD", "/d", str(value), "/f")
        run(os.path.join(bin_dir, "CorvaneService"), "-RegServer")
        run(os.path.join(bin_dir, "cvregsvr"), os.path.join(bin_dir, "libCorvaneModule.so"),
            os.path.join(bin_dir, "libZLControlService.so"))
        log = open(os.path.join(root, "service.log"), "w")
        server = subprocess.Popen([os.path.join(bin_dir, "CorvaneService"), "-Service"], env=env, stdout=log,
                                  stderr=subprocess.STDOUT)

        def accepts():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False

        try:
            wait_for(accepts, 30, "the server's start")
        except SystemExit:
            log.flush()
            with open(os.path.join(root, "service.log")) as f:
                sys.stderr.write("".join(f.readlines()[-10:]))
            raise
        # The probe's connection and the start-up's threads end: the count stays for a second.
        def settled():
            before = proc_status(server.pid)["Threads"]
            time.sleep(1)
            return proc_status(server.pid)["Threads"] == before

        wait_for(settled, 30, "the server's settling")
        base = proc_status(server.pid)
        stack = f"{args.stack_kb} KiB" if args.stack_kb else "default"
        print(f"server pid {server.pid}, connection stack {stack}: {base['Threads']} threads, "
              f"RSS {base['VmRSS'] / 1024:.1f} MiB, virtual {base['VmSize'] / 1024:.1f} MiB")
        for n in counts:
            opened = []
            for i in range(n):
                s = socket.socket()
                s.bind((f"127.0.0.{2 + i % args.addresses}", 0))
                s.connect(("127.0.0.1", port))
                opened.append(s)
            wait_for(lambda: proc_status(server.pid)["Threads"] >= base["Threads"] + n, 50,
                     f"{n} connection threads")
            now = proc_status(server.pid)
            rss = now["VmRSS"] - base["VmRSS"]
            virt = now["VmSize"] - base["VmSize"]
            print(f"{n:6d} idle connections: RSS {now['VmRSS'] / 1024:8.1f} MiB (+{rss / 1024:.1f} MiB, "
                  f"{rss / n:.1f} KiB each), virtual {now['VmSize'] / 1024:9.1f} MiB (+{virt / 1024:.1f} MiB, "
                  f"{virt / n:.1f} KiB each)")
            sys.stdout.flush()
            for s in opened:
                s.close()
            wait_for(lambda: proc_status(server.pid)["Threads"] <= base["Threads"], 60, "the connections' end")
    finally:
        if server:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(60)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
