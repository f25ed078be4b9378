#!/usr/bin/env python3
"""Cases of the transfer benchmark's own rig under its named faults (--fault NAME): a
figure that a smoke run cannot read prints "n/a" and leaves the exit status zero, while
the same figure missing from a full run, or a transfer that brings the wrong bytes back,
makes it non-zero. Every case runs Corvane's contender only (a server of this build),
in a temp folder of its own (CV_BENCH_DIR), and checks from outside the program that the
folder is empty afterwards and that no process still names it (the server's state root,
sshd's and nginx's configuration files all lie below it).

The last case runs the smoke run in a network of its own (unshare --net; as root, else
it is skipped with the reason) whose ephemeral ports are narrowed to a few hundred, all
but a few held by connections from 127.0.0.2 until Corvane's server is up: another
client's connections from another address of 127/8 must not keep the server, which binds
the wildcard addresses, from starting on the port the rig chose.

Run: bench/transfer_bench_faults.py build/bin/transfer_bench"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

# (name, arguments, exit status, patterns the output must hold, patterns it must not)
CASES = [
    (
        "smoke: CPU times too small to read are n/a, not failures",
        ["--smoke", "--corvane-only", "--fault", "cpu-unread"],
        0,
        [r"corvane\.keepalive_per_cpu_s +n/a", r"corvane\.keepalive_few_per_cpu_s +n/a", r"corvane\.small_per_cpu_s +n/a", r"corvane\.sporadic_per_cpu_s +n/a",
         r"corvane\.getfile_disk +[0-9.]+ MiB/s", r"floor\.small_per_cpu_s +n/a", r"floor\.sporadic_per_cpu_s +n/a",
         r"smoke: servers stopped, no process or temp folder left"],
        [r"FAILED"],
    ),
    (
        "full run: a CPU time not read is a failure",
        ["--corvane-only", "--rounds", "1", "--size-mib", "1", "--seconds", "0.3", "--sporadic", "2", "--lone", "2",
         "--fault", "cpu-unread"],
        1,
        [r"corvane\.small_per_cpu_s +- +FAILED: no CPU time read", r"corvane\.sporadic_per_cpu_s +- +FAILED",
         r"floor\.lone_per_cpu_s +- +FAILED: no CPU time read",
         r"floor\.keepalive_per_cpu_s +- +FAILED: no CPU time read"],
        [r"n/a +no server CPU time"],
    ),
    (
        "smoke: a get that brings the wrong bytes back fails the run",
        ["--smoke", "--corvane-only", "--fault", "wrong-copy"],
        1,
        [r"corvane\.getfile_disk +- +FAILED: the copy read back differs", r"corvane\.small_per_cpu_s +[0-9.]+"],
        [r"smoke: servers stopped"],
    ),
    (
        "smoke: a floor server whose digest is wrong fails the run (its client checks every answer)",
        ["--smoke", "--corvane-only", "--fault", "floor-digest"],
        1,
        [r"floor\.keepalive_per_cpu_s +- +FAILED: 0 requests answered, [0-9]+ failed: wrong digest",
         r"floor\.small_per_cpu_s +- +FAILED: 0 requests answered, [0-9]+ failed: wrong digest",
         r"floor\.sporadic_per_cpu_s +- +FAILED: request 1: wrong digest",
         r"floor_mux\.keepalive_per_cpu_s +- +FAILED: 0 requests answered, [0-9]+ failed: wrong digest",
         r"floor_mux\.keepalive_few_per_cpu_s +- +FAILED: 0 requests answered, [0-9]+ failed: wrong digest",
         r"corvane\.small_per_cpu_s +[0-9.]+"],
        [r"smoke: servers stopped"],
    ),
    (
        "smoke: a server that cannot bind its port fails the run, and the failure gives what the server said",
        ["--smoke", "--corvane-only", "--fault", "server-port-held"],
        1,
        [r"corvane\.addfile_bulk +- +FAILED: the server did not start \(it exited with status 1\); its output:\n.*\n"
         r"Could not bind to 0\.0\.0\.0:\d+ \(the server key's ServerPort\)\. \(EADDRINUSE"],
        [r"smoke: servers stopped"],
    ),
    (
        "no fault: two rounds of two contenders, the first rotating, each round's ratios and their median",
        # Enough sporadic requests that their server CPU spans several clock ticks of /proc.
        ["--corvane-only", "--openssl-only", "--rounds", "2", "--size-mib", "1", "--seconds", "0.3", "--sporadic",
         "16", "--lone", "2"],
        0,
        [r"round 1 of 2: corvane, openssl\n", r"round 2 of 2: openssl, corvane\n", r"round 2 ratios",
         r"4 KiB get, new conversation: per server CPU-s / RSA bound +[0-9.]+ +\(goal >= 0\.60: (met|not met)\)",
         r"  round 2 +[0-9.]+ +corvane\.small_per_cpu_s [0-9.]+ req/CPU-s / openssl\.rsa2048\.bound [0-9.]+",
         r"  median +[0-9.]+ +(met|not met) \(of 2 round\(s\)",
         r"  round 2 +[0-9.]+ +corvane\.small_per_cpu_s [0-9.]+ req/CPU-s / rsa_adjacent\.new [0-9.]+ req/CPU-s",
         r"floor, kept conversation: per floor CPU-s / adjacent RSA bound +[0-9.]+ +\(context\)",
         r"floor multiplexed, new conversation: per floor CPU-s / adjacent RSA bound +[0-9.]+ +\(context\)",
         r"4 KiB get, sporadic: corvane / floor per CPU-s +[0-9.]+ +\(context\)",
         # The load goals: each case against its adjacent RSA bound and the floor's same case.
         r"load goal, sporadic: per server CPU-s / adjacent RSA bound +[0-9.]+ +\(goal >= 0\.50: (met|not met)\)",
         r"load goal, sporadic: corvane / serial floor per CPU-s +[0-9.]+ +\(goal >= 0\.90: (met|not met)\)",
         r"load goal, lone get after an idle gap: corvane / serial floor per CPU-s +[0-9.]+ +"
         r"\(goal >= 0\.80: (met|not met)\)",
         r"corvane\.lone_per_cpu_s +[0-9.]+ req/CPU-s +Op_GetFile, 4 KiB, 2 lone gets .* a get's CPU median",
         r"load goal, kept, 8 clients: per server CPU-s / adjacent RSA bound +[0-9.]+ +\(goal >= 0\.70: (met|not met)\)",
         r"load goal, kept, 8 clients: corvane / multiplexed floor \(lower CPU\) per CPU-s +[0-9.]+ +"
         r"\(goal >= 0\.90: (met|not met)\)",
         r"load goal, kept, saturation: per server CPU-s / adjacent RSA bound +[0-9.]+ +\(goal >= 0\.85: (met|not met)\)",
         r"load goal, kept, saturation: corvane / multiplexed floor \(lower CPU\) per CPU-s +[0-9.]+ +"
         r"\(goal >= 0\.90: (met|not met)\)",
         r"  round 2 +[0-9.]+ +corvane\.keepalive_few_per_cpu_s [0-9.]+ req/CPU-s / rsa_adjacent\.kept_few [0-9.]+",
         r"  round 2 +[0-9.]+ +corvane\.keepalive_few_per_cpu_s [0-9.]+ req/CPU-s / "
         r"floor_mux\.keepalive_few_per_cpu_s [0-9.]+",
         r"corvane\.keepalive_few_requests +[0-9.]+ requests/s +Op_GetFile 4 KiB, keep-alive conversation, 8 clients",
         r"load average at start: ", r"load average at end: "],
        [r"FAILED"],
    ),
]


# The held-ports case: the ephemeral range of its network, the ports left free in it
# (both parities: the kernel looks for a bind's port among the odd ones first), and the
# listener outside the range that the holders connect to.
HELD_RANGE = (40000, 40199)
LEFT_FREE = {40000, 40001, 40060, 40061, 40120, 40121, 40198, 40199}
HOLDERS_LISTEN = 39999
SERVER_UP = re.compile(r"^corvane: server pid \d+ on ")
# (name, arguments, exit status, patterns the output must hold, patterns it must not)
HELD_PORTS_CASE = (
    "smoke, in a network whose ephemeral ports are held on 127.0.0.2 but a few: the server starts on one of those",
    ["--smoke", "--corvane-only"],
    0,
    [r"corvane: server pid \d+ on 127\.0\.0\.1:40[01]\d\d", r"smoke: servers stopped, no process or temp folder left"],
    [r"FAILED", r"the server did not start"],
)


def run_with_ports_held(argv):
    """(Inside the network namespace.) Narrows the ephemeral range, holds every port of it
    but LEFT_FREE with a connection from 127.0.0.2, runs argv and lets the ports go (the
    range whole again) once its server is up or it said it is not; prints its output."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    range_file = "/proc/sys/net/ipv4/ip_local_port_range"
    with open(range_file) as f:
        whole = f.read().split()
    with open(range_file, "w") as f:
        f.write(f"{HELD_RANGE[0]} {HELD_RANGE[1]}")
    listener = socket.socket()
    listener.bind(("127.0.0.2", HOLDERS_LISTEN))
    listener.listen(1024)
    holders = []
    for port in range(HELD_RANGE[0], HELD_RANGE[1] + 1):
        if port in LEFT_FREE:
            continue
        s = socket.socket()
        s.bind(("127.0.0.2", port))
        s.connect(("127.0.0.2", HOLDERS_LISTEN))
        holders.append(s)
        holders.append(listener.accept()[0])
    print(f"held: {len(holders) // 2} ports of {HELD_RANGE[0]}-{HELD_RANGE[1]} by connections from 127.0.0.2", flush=True)
    run = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in run.stdout:
        sys.stdout.write(line)
        if holders and (SERVER_UP.match(line) or "the server did not start" in line):
            for s in holders:
                s.close()
            holders = []
            with open(range_file, "w") as f:
                f.write(" ".join(whole))
    sys.stdout.flush()
    return run.wait()


def processes_naming(text):
    """Pids of processes whose command line or environment holds `text`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        for part in ("cmdline", "environ"):
            try:
                with open(f"/proc/{pid}/{part}", "rb") as f:
                    if text.encode() in f.read():
                        found.append(int(pid))
                        break
            except OSError:
                pass  # gone, or another user's
    return found


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--held-ports":
        return run_with_ports_held(sys.argv[2:])
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    program = sys.argv[1]
    failed = 0
    cases = [(case, [program]) for case in CASES]
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        print(f"skipped: {HELD_PORTS_CASE[0]} (needs root, unshare and ip for a network of its own)")
    else:
        cases.append((HELD_PORTS_CASE, ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__),
                                        "--held-ports", program]))
    for (name, args, status, present, absent), command in cases:
        with tempfile.TemporaryDirectory(prefix="transfer-bench-faults.") as parent:
            env = dict(os.environ, CV_BENCH_DIR=parent)
            run = subprocess.run(command + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True, timeout=120)
            problems = []
            if run.returncode != status:
                problems.append(f"exit status {run.returncode}, not {status}")
            problems += [f"no line matches {p!r}" for p in present if not re.search(p, run.stdout)]
            problems += [f"a line matches {p!r}" for p in absent if re.search(p, run.stdout)]
            if os.listdir(parent):
                problems.append(f"left in the temp folder: {os.listdir(parent)}")
            if pids := processes_naming(parent):
                problems.append(f"processes left: {pids}")
        print(f"{'ok' if not problems else 'FAILED'}: {name}")
        if problems:
            failed += 1
            for p in problems:
                print(f"  {p}")
            print("  output:\n    " + "\n    ".join(run.stdout.splitlines()[-40:]))
    print(f"{len(cases) - failed} of {len(cases)} cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
