#!/usr/bin/env python3
# Resident memory of the Redis-protocol library behind its test server against Debian's redis-server, in one
# run, for five key sets: 1,000,000 strings of 100 bytes, and 100,000 small hashes, sorted sets, lists and
# sets of five elements each. For every case both servers start afresh, the same pipelined commands load
# them, and the resident set (VmRSS) is read after start-up, after loading and after FLUSHALL (once it has
# settled). Prints megabytes and the ratio ours / redis-server, net of start-up; after FLUSHALL the figure
# is what each process still holds above its start. Not part of ctest.
# Usage: resp_mem_bench.py <resp_test_server binary> [scale, default 1.0]
#        resp_mem_bench.py --veskd <veskd> <vesk tool> <port picker> [scale]   (ours = a one-host store's
#        daemon, its keys in 1024 partitions, measured the same way)
import os
import socket
import subprocess
import sys
import tempfile
import time

VALUE = b"v" * 100


def cases(scale):
    n_str = int(1_000_000 * scale)
    n_small = int(100_000 * scale)

    def strings():
        for i in range(n_str):
            yield [b"SET", b"key:%012d" % i, VALUE]

    def hashes():
        for i in range(n_small):
            cmd = [b"HSET", b"hash:%d" % i]
            for j in range(5):
                cmd += [b"field%d" % j, b"value-%d-%d" % (i, j)]
            yield cmd

    def zsets():
        for i in range(n_small):
            cmd = [b"ZADD", b"zset:%d" % i]
            for j in range(5):
                cmd += [b"%d" % (i + j), b"member-%d" % j]
            yield cmd

    def lists():
        for i in range(n_small):
            yield [b"RPUSH", b"list:%d" % i] + [b"element-%d-%d" % (i, j) for j in range(5)]

    def sets():
        for i in range(n_small):
            yield [b"SADD", b"set:%d" % i] + [b"member-%d-%d" % (i, j) for j in range(5)]

    return [
        ("strings 100 B x %d" % n_str, strings),
        ("hashes 5 fields x %d" % n_small, hashes),
        ("sorted sets 5 members x %d" % n_small, zsets),
        ("lists 5 elements x %d" % n_small, lists),
        ("sets 5 members x %d" % n_small, sets),
    ]


def encode(args):
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def read_lines(self, n):
        # Every reply used here is one line (+OK, :n), so counting line ends counts replies.
        while self.buf.count(b"\r\n") < n:
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise RuntimeError("connection closed")
            self.buf += chunk
        if self.buf.startswith(b"-") or b"\r\n-" in self.buf:
            raise RuntimeError("error reply: %r" % self.buf[:200])
        self.buf = b""

    def load(self, gen, batch=5000):
        pending = []
        for cmd in gen():
            pending.append(encode(cmd))
            if len(pending) == batch:
                self.s.sendall(b"".join(pending))
                self.read_lines(len(pending))
                pending = []
        if pending:
            self.s.sendall(b"".join(pending))
            self.read_lines(len(pending))

    def cmd(self, *args):
        self.s.sendall(encode([a.encode() if isinstance(a, str) else a for a in args]))
        self.read_lines(1)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settled_rss_kb(pid, limit_s=20.0):
    # Memory handed back after a flush may go in steps and after a delay (either allocator returns freed
    # pages over a few seconds): read once a second until three readings in a row agree, within the limit.
    last = rss_kb(pid)
    same = 0
    end = time.monotonic() + limit_s
    while time.monotonic() < end and same < 2:
        time.sleep(1.0)
        now = rss_kb(pid)
        same = same + 1 if now == last else 0
        last = now
    return last


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, proc, limit_s=10.0):
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError("server exited")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start")


def start_ours(binary):
    p = subprocess.Popen([binary, "--port", "0"], stdout=subprocess.PIPE)
    line = p.stdout.readline().decode()
    if not line.startswith("PORT "):
        p.kill()
        raise RuntimeError("test server did not start")
    return p, int(line.split()[1])


def start_redis(workdir):
    port = free_port()
    p = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                          "--appendonly", "no", "--dir", workdir, "--loglevel", "warning"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, p)
    return p, port


def start_veskd(veskd, vesk, picker, workdir):
    # A one-host store as tests/resp/veskd_one_host.sh starts it: loopback, free ports, joined, serving.
    home = tempfile.mkdtemp(prefix="veskd_", dir=workdir)
    ports = subprocess.run([picker, "5"], capture_output=True, text=True).stdout.split()
    with open(os.path.join(home, "vesk_params.txt"), "w") as f:
        f.write("net_interface     127.0.0.1\nsubnet_mask       255.0.0.0\nuse_multicast     0\n"
                "startup_delay     0\nmgt_port          %s\nsvr_port          %s\nint_port          %s\n"
                "secure_mgt_port   %s\nsecure_svr_port   %s\n" % (ports[1], ports[0], ports[2], ports[3], ports[4]))
    os.symlink(os.path.abspath(veskd), os.path.join(home, "veskd"))
    env = dict(os.environ, VESK_HOME=home)
    p = subprocess.Popen([os.path.join(home, "veskd"), "-d"], cwd=home, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    trace = os.path.join(home, "vesk_tlog0.txt")

    def wait_trace(text, limit_s):
        end = time.monotonic() + limit_s
        while time.monotonic() < end:
            if p.poll() is not None:
                raise RuntimeError("daemon exited")
            if os.path.exists(trace) and text in open(trace, errors="replace").read():
                return
            time.sleep(0.1)
        raise RuntimeError("daemon did not reach: " + text)

    # Limits several times a quiet machine's start (a few seconds), for a loaded one; a daemon that misses
    # them is stopped, not left behind.
    try:
        wait_trace("Membership check completed.", 300)
        subprocess.run([vesk, "join"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_trace("Load bal done signalled", 300)
        port = int(ports[0])
        end = time.monotonic() + 120
        while time.monotonic() < end:
            try:
                c = Conn(port)
                c.s.sendall(encode([b"SET", b"__start", b"1"]))
                if c.s.recv(64).startswith(b"+OK"):
                    c.cmd("DEL", "__start")
                    return p, port
            except (OSError, RuntimeError):
                pass
            time.sleep(0.2)
        raise RuntimeError("daemon does not serve")
    except BaseException:
        p.kill()
        p.wait()
        raise


def measure(start, gen):
    proc, port = start()
    try:
        c = Conn(port)
        c.cmd("PING")
        base = rss_kb(proc.pid)
        c.load(gen)
        loaded = rss_kb(proc.pid)
        c.cmd("FLUSHALL")
        after = settled_rss_kb(proc.pid)
        return base, loaded, after
    finally:
        proc.terminate()
        proc.wait()


def main():
    if len(sys.argv) < 2:
        print(__doc__ or "usage: resp_mem_bench.py <resp_test_server> [scale]")
        return 2
    workdir = tempfile.mkdtemp(prefix="resp_mem_bench_")
    if sys.argv[1] == "--veskd":
        veskd, vesk, picker = sys.argv[2:5]
        scale = float(sys.argv[5]) if len(sys.argv) > 5 else 1.0
        start_ours_fn = lambda: start_veskd(veskd, vesk, picker, workdir)
        what = "a one-host store's daemon"
    else:
        binary = sys.argv[1]
        scale = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
        start_ours_fn = lambda: start_ours(binary)
        what = "library test server"
    mb = lambda kb: kb / 1024.0
    print("resident memory in MB (VmRSS); net = loaded - start; ours = %s, peer = redis-server" % what)
    print("%-30s %9s %9s %9s %9s %7s %11s %11s" % ("case", "ours_net", "peer_net", "ours_all", "peer_all",
                                                 "ratio", "ours_flush", "peer_flush"))
    worst = 0.0
    for name, gen in cases(scale):
        ob, ol, oa = measure(start_ours_fn, gen)
        pb, pl, pa = measure(lambda: start_redis(workdir), gen)
        ratio = (ol - ob) / max(1, pl - pb)
        worst = max(worst, ratio)
        print("%-30s %9.1f %9.1f %9.1f %9.1f %7.2f %11.1f %11.1f" %
              (name, mb(ol - ob), mb(pl - pb), mb(ol), mb(pl), ratio, mb(oa - ob), mb(pa - pb)))
        print("ratio memory %s: %.1f / %.1f = %.2f" % (name, mb(ol - ob), mb(pl - pb), ratio))
        sys.stdout.flush()
    print("largest ratio (ours / redis-server, net of start-up): %.2f" % worst)
    subprocess.run(["rm", "-rf", workdir])
    return 0


if __name__ == "__main__":
    sys.exit(main())
