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
import statistics
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "core", "tests",
                                "transfer"))
import wire_client  # noqa: E402  (the independent client of the transfer tests)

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


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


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
    parser.add_argument("--reads", type=int, default=20)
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
                    "MaxConnectionThreads": max(counts) + 64, "MaxWaitingConnections": max(counts) + 64,
                    "HeaderTimeoutSeconds": 600}
        if args.stack_kb:
            settings["ConnectionThreadStackKB"] = args.stack_kb
        for name, value in settings.items():
            run(reg, "add", SERVER_KEY, "/v", name, "/t", "REG_DWORD", "/d", str(value), "/f")
        run(os.path.join(bin_dir, "CorvaneService"), "-RegServer")
        run(os.path.join(bin_dir, "cvregsvr"), os.path.join(bin_dir, "libCorvaneModule.so"),
            os.path.join(bin_dir, "libZLControlService.so"))
        sql_password = os.path.join(root, "sql-password")
        with open(sql_password, "w") as f:
            f.write("bench-" + os.urandom(9).hex() + "\n")
        run(os.path.join(bin_dir, "cvvault"), "install", "--register-root", "Vaults=" + os.path.join(root, "vaults"),
            "--description", "Bench vault", "--sql-user", "corvane-bench", "--sql-password-file", sql_password,
            "<local>\\Vaults\\Bench")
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

        cvfile = [os.path.join(bin_dir, "cvfile"), "--host", "127.0.0.1", "--port", str(port)]
        small = os.path.join(root, "small.bin")
        with open(small, "wb") as f:
            f.write(os.urandom(4096))
        subprocess.run(cvfile + ["add", "--vault", "Bench", "--file-id", "7", "--name", "small.bin", small], env=env,
                       check=True, stdout=subprocess.DEVNULL)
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
