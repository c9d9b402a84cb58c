#!/usr/bin/env python3
"""A local Redis Cluster for `make soak` and `make bench`: PRIMARIES primaries
with one replica each, every node a redis-server process on a free loopback
port in its own temporary directory, writes flushed at every command
(appendfsync always). Stopped by the PIDs it started.

usage: scripts/redis_cluster.py [--primaries N] COMMAND [ARG...]
       runs COMMAND with every "{nodes}" in its arguments replaced by the
       nodes (host:port,host:port...), then stops the cluster; exits with
       COMMAND's status.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

START_LIMIT = 60.0


def free_port(taken=()):
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in taken:
            return port


def cli(port, *args):
    return subprocess.run(["redis-cli", "-p", str(port), *args], capture_output=True, text=True,
                          timeout=20).stdout


class Cluster:
    def __init__(self, primaries=3):
        self.work = tempfile.mkdtemp(prefix="hyldrex-redis-cluster-")
        self.procs = []
        self.ports = []
        try:
            taken = set()
            for i in range(2 * primaries):
                port = free_port(taken)
                taken.add(port)
                bus = free_port(taken)
                taken.add(bus)
                d = os.path.join(self.work, str(port))
                os.mkdir(d)
                self.procs.append(subprocess.Popen(
                    ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--dir", d,
                     "--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                     "--cluster-port", str(bus), "--cluster-node-timeout", "1000",
                     "--appendonly", "yes", "--appendfsync", "always", "--save", "",
                     "--repl-diskless-sync", "yes", "--repl-diskless-sync-delay", "0",
                     "--daemonize", "no", "--loglevel", "warning"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                self.ports.append(port)
            for port in self.ports:
                self._until(lambda: cli(port, "PING").strip() == "PONG", f"node {port} did not start")
            subprocess.run(["redis-cli", "--cluster", "create", *self.nodes().split(","),
                            "--cluster-replicas", "1", "--cluster-yes"],
                           check=True, capture_output=True, timeout=120)
            self._until(self._healthy, "the cluster did not become healthy")
        except BaseException:
            self.stop()
            raise

    def nodes(self):
        return ",".join(f"127.0.0.1:{p}" for p in self.ports)

    def pids(self):
        return [p.pid for p in self.procs]

    def _healthy(self):
        online = 0
        for port in self.ports:
            info = cli(port, "CLUSTER", "INFO")
            if "cluster_state:ok" not in info:
                return False
            online += cli(port, "INFO", "replication").count("state=online")
        return online == len(self.ports) // 2

    @staticmethod
    def _until(cond, what):
        deadline = time.monotonic() + START_LIMIT
        while not cond():
            if time.monotonic() > deadline:
                raise RuntimeError(what)
            time.sleep(0.05)

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    args = sys.argv[1:]
    primaries = 3
    if args[:1] == ["--primaries"]:
        primaries = int(args[1])
        args = args[2:]
    if not args:
        sys.exit(__doc__)
    cluster = Cluster(primaries)
    try:
        print(f"redis-cluster: {primaries} primaries and {primaries} replicas at {cluster.nodes()}", flush=True)
        status = subprocess.run([a.replace("{nodes}", cluster.nodes()) for a in args]).returncode
    finally:
        cluster.stop()
    sys.exit(status)


if __name__ == "__main__":
    main()
