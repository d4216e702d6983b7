"""The other namespace's side of the two-namespace mDNS check: python3-zeroconf against our
announcement and discovery supervisor, which run in the first namespace through the probe.
Prints one line per check and, last, a plain line of passed and failed checks."""

import queue
import socket
import struct
import subprocess
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf
from zeroconf.const import _CLASS_IN, _TYPE_A, _TYPE_PTR, _TYPE_SRV, _TYPE_TXT

SERVICE_TYPE = "_vyr-sync._tcp.local."
DEVICE_ID = "a1b2c3d4-two-namespaces"
FULLNAME = "Vyr a1b2c3d4." + SERVICE_TYPE
HOST = "vyr-a1b2c3d4.local."
PEER_ID = "peer-two-namespaces"

passed = 0
failed = 0


def check(ok, what, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok: {what}", flush=True)
    else:
        failed += 1
        print(f"FAILED: {what} {detail}", flush=True)
    return ok


class Probe:
    """Our side, in the first namespace: the probe's commands and its reply lines."""

    def __init__(self, probe, netns):
        self.proc = subprocess.Popen(
            ["nsenter", f"--net={netns}", "timeout", "50", probe],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def expect(self, prefix, limit=8.0):
        """The next line starting with prefix (others are skipped), or None."""
        end = time.monotonic() + limit
        while (left := end - time.monotonic()) > 0:
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                break
            if line.startswith(prefix):
                return line
        return None

    def stop(self):
        try:
            self.send("quit")
            self.proc.wait(timeout=5)
        except Exception:
            self.proc.kill()


class SecondLinkListener:
    """Counts mDNS packets from the first namespace's second-link address, taking only
    packets that arrived on that link (no other group joins, interface from IP_PKTINFO).

    The socket is bound to the link's device and stays out of zeroconf's SO_REUSEPORT
    group. Linux's UDP early demultiplexing hands a multicast datagram that exactly one
    socket has joined for (zeroconf's, on the first link) to a socket of that socket's
    reuseport group picked by hash, whatever its memberships: sharing the group, this
    listener took our announcements and answers away from zeroconf in about half of all
    runs, and zeroconf never saw our PTR record."""

    IP_MULTICAST_ALL = 49
    IP_PKTINFO = 8

    def __init__(self, ifname, local, remote):
        self.remote = remote
        self.responses = 0
        self.queries = 0
        self.index = socket.if_nametoindex(ifname)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
        s.setsockopt(socket.IPPROTO_IP, self.IP_MULTICAST_ALL, 0)
        s.setsockopt(socket.IPPROTO_IP, self.IP_PKTINFO, 1)
        s.bind(("0.0.0.0", 5353))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton("224.0.0.251") + socket.inet_aton(local))
        s.settimeout(0.2)
        self.sock = s
        self.running = True
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while self.running:
            try:
                data, anc, _, addr = self.sock.recvmsg(9000, socket.CMSG_SPACE(12))
            except socket.timeout:
                continue
            index = None
            for level, kind, cdata in anc:
                if level == socket.IPPROTO_IP and kind == self.IP_PKTINFO:
                    index = struct.unpack("I", cdata[:4])[0]
            if index != self.index or addr[0] != self.remote or len(data) < 4:
                continue
            if struct.unpack("!H", data[2:4])[0] & 0x8000:
                self.responses += 1
            else:
                self.queries += 1


def cached_ttls(zc, name):
    cache = zc.cache
    def ttls(key, kind):
        return sorted({r.ttl for r in cache.get_all_by_details(key, kind, _CLASS_IN)
                       if kind != _TYPE_PTR or r.alias.lower() == name.lower()})
    return {"SRV": ttls(name, _TYPE_SRV), "TXT": ttls(name, _TYPE_TXT),
            "PTR": ttls(SERVICE_TYPE, _TYPE_PTR), "A": ttls(HOST, _TYPE_A)}


def resolve(zc, name, want_address, limit=4.0):
    """ServiceInfo of name once it carries exactly want_address, else the last one seen."""
    end = time.monotonic() + limit
    info = None
    while time.monotonic() < end:
        got = zc.get_service_info(SERVICE_TYPE, name, timeout=1000)
        if got is not None:
            info = got
            if got.parsed_addresses() == [want_address]:
                break
        time.sleep(0.2)
    return info


def wait_state(states, state, name, limit=8.0):
    end = time.monotonic() + limit
    while (left := end - time.monotonic()) > 0:
        try:
            got_state, got_name = states.get(timeout=left)
        except queue.Empty:
            return False
        if got_state == state and got_name == name:
            return True
    return False


def main():
    probe_path, netns = sys.argv[1], sys.argv[2]
    listener = SecondLinkListener("vb2", "10.78.0.2", "10.78.0.1")
    zc = Zeroconf(interfaces=["10.77.0.2"], ip_version=IPVersion.V4Only)
    states = queue.Queue()

    def on_change(zeroconf, service_type, name, state_change):
        states.put((state_change, name))

    browser = ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
    probe = Probe(probe_path, netns)
    try:
        probe.send(f"announce 10.77.0.1 47100 {DEVICE_ID}")
        check(probe.expect("announced") == f"announced {FULLNAME}", "our announcement is made")
        check(wait_state(states, ServiceStateChange.Added, FULLNAME), "zeroconf finds it")
        info = resolve(zc, FULLNAME, "10.77.0.1")
        if check(info is not None, "zeroconf resolves it"):
            check(info.server == HOST, "host name", info.server)
            check(info.port == 47100, "port", str(info.port))
            check(info.properties == {b"deviceId": DEVICE_ID.encode(), b"pairingMode": b"request"},
                  "TXT properties", str(info.properties))
            check(info.parsed_addresses() == ["10.77.0.1"], "exactly the advertised address",
                  str(info.parsed_addresses()))
            ttls = cached_ttls(zc, FULLNAME)
            check(ttls == {"SRV": [120], "TXT": [4500], "PTR": [4500], "A": [120]},
                  "cached TTLs", str(ttls))

        probe.send("reannounce 10.77.0.3 47101")
        check(probe.expect("reannounced") is not None, "our re-announce is made")
        check(wait_state(states, ServiceStateChange.Removed, FULLNAME),
              "zeroconf sees the old announcement removed")
        check(wait_state(states, ServiceStateChange.Added, FULLNAME),
              "zeroconf finds the new announcement")
        info = resolve(zc, FULLNAME, "10.77.0.3")
        check(info is not None and info.parsed_addresses() == ["10.77.0.3"] and info.port == 47101,
              "it resolves at the new address and port",
              "" if info is None else f"{info.parsed_addresses()} {info.port}")

        probe.send("release")
        check(probe.expect("released") is not None, "our release is done")
        check(wait_state(states, ServiceStateChange.Removed, FULLNAME),
              "zeroconf sees it removed at release")

        probe.send(f"supervise {PEER_ID} 10.77.0.2 47200")
        check(probe.expect(f"session {PEER_ID} 10.77.0.2:47200") is not None,
              "the supervisor dials the paired peer at start")
        peer = ServiceInfo(SERVICE_TYPE, "Peer Desk." + SERVICE_TYPE,
                           addresses=[socket.inet_aton("10.77.0.2")], port=47200,
                           properties={"deviceId": PEER_ID, "pairingMode": "request"},
                           server="peer-desk.local.")
        zc.register_service(peer)
        check(probe.expect(f"session {PEER_ID} 10.77.0.2:47200") is not None,
              "hearing the paired peer wakes its supervisor")
        probe.send(f"discovered {PEER_ID}")
        check(probe.expect("discovered") == "discovered yes", "the sighting is recorded")
        zc.unregister_service(peer)
    finally:
        probe.stop()
        browser.cancel()
        zc.close()
    time.sleep(0.3)
    listener.running = False
    check(listener.queries > 0, "the second-link listener hears our browser's queries",
          str(listener.queries))
    check(listener.responses == 0, "no announcement of ours reaches the second link",
          str(listener.responses))
    print(f"mdns two namespaces checks: {passed} passed, {failed} failed", flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
