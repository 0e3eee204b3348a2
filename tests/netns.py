"""Separate hosts on one machine: each host a network namespace with an
address of its own on a private 10.x subnet, all joined by veth pairs to a
bridge in a switch namespace of their own. Nothing reaches the machine's own
interfaces, and nothing but the host itself answers on a host's loopback, so a
program that binds or advertises 127.0.0.1 where it meant its host's address
fails here as it would between real machines.

Needs root (CAP_NET_ADMIN) and iproute2: `unavailable()` says why not, for a
skip. Every name carries a random tag, so that two runs never meet."""

import os
import random
import shutil
import signal
import subprocess
import sys
import time
import uuid

IP = shutil.which("ip") or "/usr/sbin/ip"


def _ip(*args, check=True):
    done = subprocess.run([IP, *args], capture_output=True, text=True, timeout=30)
    if check and done.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {done.stderr.strip()}")
    return done


def unavailable():
    """Why namespaces cannot be made here, or None when they can: the answer
    comes from trying, since a container may refuse root."""
    if os.geteuid() != 0:
        return "network namespaces need root (CAP_NET_ADMIN); run the tests as root"
    if not os.access(IP, os.X_OK):
        return "the ip command (iproute2) is not installed: run scripts/install-deps"
    probe = "dvprobe-" + uuid.uuid4().hex[:8]
    made = _ip("netns", "add", probe, check=False)
    if made.returncode != 0:
        return "the kernel refused a network namespace: " + made.stderr.strip()
    try:
        veth = _ip("link", "add", "name", "a", "netns", probe, "type", "veth", "peer", "name", "b",
                   "netns", probe, check=False)
        if veth.returncode != 0:
            return "the kernel refused a veth pair: " + veth.stderr.strip()
        bridge = _ip("-n", probe, "link", "add", "br0", "type", "bridge", check=False)
        if bridge.returncode != 0:
            return "the kernel refused a bridge: " + bridge.stderr.strip()
    finally:
        _ip("netns", "del", probe, check=False)
    return None


class Host:
    """One namespace on the network, with its address. Commands run in it
    through `ip netns exec`, which execs them: a Popen's pid is the command's."""

    def __init__(self, namespace, address, switch_port=None):
        self.namespace = namespace
        self.address = address
        self.switch_port = switch_port

    def command(self, args):
        return [IP, "netns", "exec", self.namespace, *map(str, args)]

    def popen(self, args, **kwargs):
        return subprocess.Popen(self.command(args), **kwargs)

    def run(self, args, **kwargs):
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        kwargs.setdefault("timeout", 60)
        return subprocess.run(self.command(args), **kwargs)

    def reaches(self, address, port):
        """Whether a TCP connection from this host to address:port succeeds
        within a second."""
        probe = ("import socket, sys; "
                 "socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=1)")
        return self.run([sys.executable, "-c", probe, address, port]).returncode == 0

    def pids(self):
        listed = _ip("netns", "pids", self.namespace, check=False).stdout.split()
        return [int(pid) for pid in listed]

    def kill_all(self, timeout=10):
        """Every process of the host SIGKILLed at once, as a power cut would
        end them; returns when none is left. Zombies are reaped by their
        parents, which may live outside: they no longer count."""
        deadline = time.monotonic() + timeout
        while True:
            alive = [pid for pid in self.pids() if not _is_zombie(pid)]
            if not alive:
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"processes left in {self.namespace}: {alive}")
            for pid in alive:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)


def _is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True  # gone


class Network:
    """A switch namespace holding a bridge, and hosts added to it one by one.
    `close()` kills what runs in every namespace and removes them all (the
    veth pairs and the bridge go with their namespaces); it is safe to call
    after a partial set-up and more than once."""

    def __init__(self):
        self.tag = "dv" + uuid.uuid4().hex[:8]
        # A random subnet as well, so no test can lean on one fixed address.
        self.prefix = f"10.{random.randrange(16, 250)}.{random.randrange(0, 250)}"
        self.subnet = self.prefix + ".0/24"
        self.hosts = []
        self._added = 0
        self._namespaces = []
        try:
            self._switch = self._namespace("switch")
            _ip("-n", self._switch, "link", "add", "br0", "type", "bridge")
            _ip("-n", self._switch, "link", "set", "br0", "up")
        except Exception:
            self.close()
            raise

    def _namespace(self, role):
        name = f"{self.tag}-{role}"
        _ip("netns", "add", name)
        self._namespaces.append(name)
        _ip("-n", name, "link", "set", "lo", "up")
        return name

    def add_host(self, role):
        """A new host named after `role`, with the next address of the subnet
        (addresses are not reused within one network)."""
        self._added += 1
        index = self._added
        if index > 250:
            raise RuntimeError("no address left on " + self.subnet)
        namespace = self._namespace(f"h{index}-{role}")
        address = f"{self.prefix}.{index + 1}"
        # Both ends are made inside their namespaces: the machine's own
        # interface names are never touched.
        port = f"p{index}"
        _ip("link", "add", "name", "eth0", "netns", namespace, "type", "veth", "peer", "name", port,
            "netns", self._switch)
        _ip("-n", self._switch, "link", "set", port, "master", "br0")
        _ip("-n", self._switch, "link", "set", port, "up")
        _ip("-n", namespace, "addr", "add", address + "/24", "dev", "eth0")
        _ip("-n", namespace, "link", "set", "eth0", "up")
        host = Host(namespace, address, port)
        self.hosts.append(host)
        return host

    def cut_off(self, host):
        """Takes `host`'s port on the switch down: from then on whatever it
        sends or is sent is dropped without a word, as when a machine loses
        power or its cable, while the host itself sees its own link up."""
        _ip("-n", self._switch, "link", "set", host.switch_port, "down")

    def reconnect(self, host):
        """Undoes `cut_off`. Packets flow again once the port forwards and
        the neighbours are resolved anew: wait for `Host.reaches`."""
        _ip("-n", self._switch, "link", "set", host.switch_port, "up")

    def remove_host(self, host):
        """Kills every process of `host` and removes its namespace; its veth
        pair goes with it."""
        host.kill_all()
        _ip("netns", "del", host.namespace)
        self._namespaces.remove(host.namespace)
        self.hosts.remove(host)

    def leftovers(self):
        """Namespaces of this network that still exist."""
        listed = _ip("netns", "list", check=False).stdout.split("\n")
        names = {line.split()[0] for line in listed if line.strip()}
        return sorted(names & set(self._namespaces))

    def close(self):
        problems = []
        for namespace in reversed(self._namespaces):
            try:
                Host(namespace, None).kill_all()
            except RuntimeError as e:
                problems.append(str(e))
            done = _ip("netns", "del", namespace, check=False)
            if done.returncode != 0 and "No such file" not in done.stderr:
                problems.append(f"delete {namespace}: {done.stderr.strip()}")
        self._namespaces = self.leftovers()
        self.hosts = []
        if problems:
            raise RuntimeError("; ".join(problems))
