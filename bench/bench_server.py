"""This build's server on a throwaway state root, for the measurement scripts of bench/.

`BenchServer` sets a new root up as scripts/run.sh sets up a new one (the installation's
first settings, the service's registration, one vault on SQLite with a database account),
on free ports, with the server-key settings a measurement asks for and, when given, a
password of the vault's administrator "Admin"; starts `CorvaneService -Service` on it,
waits until it accepts connections, and on `stop()` ends it and removes the root (unless
it is to be kept). The helpers below read the server's figures from /proc.
"""
import collections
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
TRANSFER = os.path.join(TOP, "core", "tests", "transfer")  # the independent wire client


def print_load_average(when):
    """Prints the load average as `uptime` prints it (from /proc/loadavg), the line every
    benchmark of bench/ prints at its start and end (BenchSupport.h for the programs)."""
    try:
        with open("/proc/loadavg") as f:
            one, five, fifteen = f.read().split()[:3]
    except OSError:
        one = five = fifteen = "?"
    print(f"load average at {when}: {one}, {five}, {fifteen} ({os.cpu_count()} CPUs online)", flush=True)


def proc_status(pid):
    """VmRSS, VmSize (KiB) and Threads of a process."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmSize", "Threads"):
                values[name] = int(rest.split()[0])
    return values


def thread_names(pid):
    """The threads of a process by name (their `comm`), the most numerous first."""
    names = collections.Counter()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names[f.read().strip()] += 1
        except OSError:
            pass  # a thread that ended meanwhile
    return names


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def free_port():
    """A TCP port free on every address of both families right now (the kernel's choice
    for the IPv6 wildcard with IPv4 mapped), as platform/testing's freePort chooses one:
    the server binds the wildcard addresses, so a port free on 127.0.0.1 alone may be held
    on another address of 127/8 and keep it from starting."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def wait_for(tool, condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit(f"{tool}: {what} did not happen within {seconds} s")
        time.sleep(0.05)


def raise_descriptor_limit(tool, needed):
    """Raises this process's descriptor limit to its hard limit; ends the script when that
    is below `needed`."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < needed:
        raise SystemExit(f"{tool}: the descriptor limit {hard} is below {needed}")


class BenchServer:
    def __init__(self, tool, build, vault, settings=None, admin_password=None, prefix="cv-bench-"):
        self.tool = tool
        self.vault = vault
        self.bin_dir = os.path.join(os.path.abspath(build), "bin")
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.env = dict(os.environ, CORVANE_ROOT=self.root, CORVANE_UNIT_DIR=os.path.join(self.root, "systemd"))
        self.port = free_port()
        self.process = None
        self._settings = dict(settings or {})
        self._admin_password = admin_password

    def bin(self, name):
        return os.path.join(self.bin_dir, name)

    def run(self, *argv, stdin=None):
        subprocess.run(argv, env=self.env, check=True, stdout=subprocess.DEVNULL, input=stdin)

    def start(self, seconds=60):
        reg = self.bin("cvreg")
        self.run(reg, "import", os.path.join(TOP, "config", "first-run.reg"))
        settings = {"ServerPort": self.port, "BroadcastPort": free_port()}
        settings.update(self._settings)
        for name, value in settings.items():
            self.run(reg, "add", SERVER_KEY, "/v", name, "/t", "REG_DWORD", "/d", str(value), "/f")
        self.run(self.bin("CorvaneService"), "-RegServer")
        self.run(self.bin("cvregsvr"), self.bin("libCorvaneModule.so"), self.bin("libZLControlService.so"))
        sql_password = os.path.join(self.root, "sql-password")
        with open(sql_password, "w") as f:
            f.write("bench-" + os.urandom(9).hex() + "\n")
        self.run(self.bin("cvvault"), "install", "--register-root", "Vaults=" + os.path.join(self.root, "vaults"),
                 "--description", "Bench vault", "--sql-user", "corvane-bench", "--sql-password-file", sql_password,
                 "<local>\\Vaults\\" + self.vault)
        if self._admin_password:
            self.run(self.bin("cvvault"), "admin-password", "--password-file", "-",
                     stdin=(self._admin_password + "\n").encode())
        log_path = os.path.join(self.root, "service.log")
        log = open(log_path, "w")
        # Its log entries on its standard error too (else only in the event log), so that
        # service.log says why it did not start.
        self.process = subprocess.Popen([self.bin("CorvaneService"), "-Service"],
                                        env=dict(self.env, CORVANE_CONSOLE_LOG="1"), stdout=log,
                                        stderr=subprocess.STDOUT)

        def accepts():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False

        try:
            wait_for(self.tool, accepts, seconds, "the server's start")
        except SystemExit:
            log.flush()
            with open(log_path) as f:
                sys.stderr.write("".join(f.readlines()[-10:]))
            raise

    @property
    def pid(self):
        return self.process.pid

    def status(self):
        return proc_status(self.pid)

    def settled(self):
        """True when the server's thread count stayed the same for a second (a probe's
        connection and the start-up's threads have ended)."""
        before = proc_status(self.pid)["Threads"]
        time.sleep(1)
        return proc_status(self.pid)["Threads"] == before

    def add_file(self, file_id, path):
        subprocess.run([self.bin("cvfile"), "--host", "127.0.0.1", "--port", str(self.port), "add", "--vault",
                        self.vault, "--file-id", str(file_id), "--name", os.path.basename(path), path], env=self.env,
                       check=True, stdout=subprocess.DEVNULL)

    def stop(self, keep=False):
        if self.process:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None
        if keep:
            print(f"state root kept: {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)
