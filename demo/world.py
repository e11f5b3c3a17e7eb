"""The servers' side of a local world, shared by the demo (demo/demo.py) and the page's end-to-end
test (tests/e2e/page_e2e.py): a throw-away CA, two network namespaces joined by a veth (as root),
the check site, the real core and Debian's trojan as servers, panel-double, and the app's
per-user folders and deployment values pointing into the world. What each of them serves (nodes,
account, plans) stays with the caller.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from tour import wait_for

HERE = Path(__file__).resolve().parent


class WorldError(Exception):
    pass


def run(argv, **kw):
    """Runs a short command; a failure is a WorldError naming it and its output."""
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=60, **kw)
    if r.returncode != 0:
        raise WorldError(f"{' '.join(map(str, argv))}: {(r.stderr or r.stdout).strip()}")
    return r.stdout


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def netns_unavailable_reason(without_root):
    """Why network namespaces cannot be made here ("" when they can); `without_root` is the
    caller's own words for the missing rights."""
    if os.geteuid() != 0:
        return without_root
    if shutil.which("ip") is None:
        return "the ip command (iproute2) is not installed"
    if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
        return "/dev/net/tun is not available"
    if subprocess.run(["ip", "netns", "list"], capture_output=True).returncode != 0:
        return "`ip netns` does not work here"
    return ""


@dataclass(frozen=True)
class Net:
    """Names and addresses of one kind of world; distinct per caller so they never collide."""
    prefix: str  # namespaces <prefix><pid>-c (app) and <prefix><pid>-s (servers)
    client_ip: str
    server_ip: str
    site_ip: str
    tls_name: str  # only ever sent as SNI and checked against the certificate
    ca_name: str


class World:
    """Processes, namespaces and servers under one folder; everything it starts it also stops."""

    def __init__(self, folder, net, namespaced):
        self.dir = folder
        self.net = net
        self.namespaced = namespaced
        self.procs = []  # (name, Popen), stopped in reverse order
        self.netns = []
        self.client_ns = self.server_ns = ""
        self.server_ip = net.server_ip if namespaced else "127.0.0.1"
        self.site_ip = net.site_ip if namespaced else "127.0.0.1"

    # -- processes ---------------------------------------------------------------------
    def spawn(self, name, argv, ns="", env=None, **kw):
        """Starts a child in its own process group (so a stop reaches its children too),
        inside namespace `ns` when given, with its output in logs/<name>.log."""
        logs = self.dir / "logs"
        logs.mkdir(parents=True, exist_ok=True)
        full = (["ip", "netns", "exec", ns] if ns else []) + [str(a) for a in argv]
        with open(logs / f"{name}.log", "ab") as out:
            p = subprocess.Popen(full, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                 env=env, start_new_session=True, **kw)
        self.procs.append((name, p))
        return p

    def log_tail(self, name, n=2000):
        path = self.dir / "logs" / f"{name}.log"
        return path.read_text(errors="replace")[-n:] if path.exists() else ""

    def expect_alive(self, name, p):
        if p.poll() is not None:
            raise WorldError(f"{name} exited with status {p.returncode}:\n{self.log_tail(name)}")

    def wait_until(self, what, fn, timeout=20):
        try:
            return wait_for(what, fn, timeout, 0.05)
        except TimeoutError as e:
            raise WorldError(str(e)) from None

    def wait_port_file(self, name, p, path, timeout=20):
        """Waits for the port a child writes to `path`, failing early when it dies."""
        def ready():
            self.expect_alive(name, p)
            return path.exists() and path.read_text().strip().isdigit() and int(path.read_text())
        return self.wait_until(f"{name} to listen", ready, timeout)

    def wait_listening(self, name, p, port, udp=False, timeout=20):
        """Waits until something listens on `port` in the servers' namespace."""
        argv = (["ip", "netns", "exec", self.server_ns] if self.server_ns else []) + ["ss", "-Hlun" if udp else "-Hltn"]

        def listening():
            self.expect_alive(name, p)
            out = subprocess.run(argv, capture_output=True, text=True).stdout
            return any(f.endswith(f":{port}") for line in out.splitlines() for f in line.split()[3:4])
        self.wait_until(f"{name} to listen on {port}", listening, timeout)

    @staticmethod
    def _signal(p, signum):
        try:
            os.killpg(p.pid, signum)
        except ProcessLookupError:
            pass

    def _reap(self, p, timeout):
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            self._signal(p, signal.SIGKILL)
            p.wait()

    def stop_proc(self, p, timeout=5):
        if p.poll() is None:
            self._signal(p, signal.SIGTERM)
        self._reap(p, timeout)

    def stop_procs(self, timeout=5):
        """Asks every child to stop at once, then kills what is left after `timeout`."""
        for _, p in reversed(self.procs):
            if p.poll() is None:
                self._signal(p, signal.SIGTERM)
        deadline = time.monotonic() + timeout
        for _, p in reversed(self.procs):
            self._reap(p, max(0.1, deadline - time.monotonic()))
        self.procs.clear()

    def remove_namespaces(self):
        for ns in self.netns:
            # What still runs inside was started here (the app's core, for one).
            pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout
            for pid in pids.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True)
        self.netns.clear()

    def stop(self):
        self.stop_procs()
        self.remove_namespaces()

    # -- the world ---------------------------------------------------------------------
    def make_tls(self):
        """A throw-away CA and one server certificate for every server of the world."""
        t = self.dir / "tls"
        t.mkdir(parents=True, exist_ok=True)
        n = self.net
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run(["openssl", "req", "-x509", *ec, "-keyout", t / "ca.key", "-out", t / "ca.pem", "-days", "2",
             "-subj", f"/CN={n.ca_name}", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        run(["openssl", "req", *ec, "-keyout", t / "server.key", "-out", t / "server.csr", "-subj", f"/CN={n.tls_name}"])
        (t / "server.ext").write_text(
            f"subjectAltName=DNS:{n.tls_name},IP:{n.server_ip},IP:{n.site_ip},IP:127.0.0.1\n"
            "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        run(["openssl", "x509", "-req", "-in", t / "server.csr", "-CA", t / "ca.pem", "-CAkey", t / "ca.key",
             "-CAcreateserial", "-out", t / "server.pem", "-days", "2", "-extfile", t / "server.ext"])
        for f in t.iterdir():
            f.chmod(0o600 if f.suffix == ".key" else 0o644)

    def make_namespaces(self):
        n = self.net
        netns_dir = Path("/run/netns")
        # Namespaces of earlier runs that died without cleaning up.
        for entry in netns_dir.glob(n.prefix + "*") if netns_dir.exists() else []:
            pid = entry.name[len(n.prefix):].split("-")[0]
            if pid.isdigit() and not Path(f"/proc/{pid}").exists():
                subprocess.run(["ip", "netns", "delete", entry.name], capture_output=True)
        base = f"{n.prefix}{os.getpid()}"
        c, s = base + "-c", base + "-s"
        for ns in (c, s):
            run(["ip", "netns", "add", ns])
            self.netns.append(ns)
        self.client_ns, self.server_ns = c, s
        veth = n.prefix.rstrip("-")
        # The veth ends are made inside the namespaces; nothing appears on the host.
        for step in (
            ["link", "add", veth + "0", "netns", c, "type", "veth", "peer", "name", veth + "1", "netns", s],
            ["-n", c, "link", "set", "lo", "up"],
            ["-n", s, "link", "set", "lo", "up"],
            ["-n", c, "addr", "add", f"{n.client_ip}/30", "dev", veth + "0"],
            ["-n", s, "addr", "add", f"{n.server_ip}/30", "dev", veth + "1"],
            # The site sits behind the client's default route, as a site on the internet does.
            ["-n", s, "addr", "add", f"{n.site_ip}/32", "dev", "lo"],
            ["-n", c, "link", "set", veth + "0", "up"],
            ["-n", s, "link", "set", veth + "1", "up"],
            ["-n", c, "route", "add", "default", "via", n.server_ip, "dev", veth + "0"],
        ):
            run(["ip", *step])

    def start_xvfb(self, screen, *options):
        """Starts Xvfb on the first free display; returns that display's number and the process."""
        read_fd, write_fd = os.pipe()
        xvfb = self.spawn("xvfb", ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", screen,
                                   "-nolisten", "tcp", *options], pass_fds=(write_fd,))
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise WorldError("Xvfb did not start:\n" + self.log_tail("xvfb"))
        return number, xvfb

    def start_check_site(self):
        """The connectivity-check site, logging every request it answers."""
        srv = self.dir / "servers"
        srv.mkdir(parents=True, exist_ok=True)
        self.site_log = srv / "check-site.jsonl"
        port = 80 if self.namespaced else 0  # a private namespace has every port free
        site = self.spawn("check-site", [sys.executable, HERE / "check_site.py",
                                         "--listen", f"{self.site_ip}:{port}",
                                         "--log", self.site_log, "--port-file", srv / "check-site.port"],
                          ns=self.server_ns)
        self.site_port = self.wait_port_file("check-site", site, srv / "check-site.port")

    def check_site_requests(self):
        if not self.site_log.exists():
            return []
        return [json.loads(line) for line in self.site_log.read_text().splitlines() if line.strip()]

    def server_tls(self):
        """The inbound TLS block of the core as server, with the world's certificate."""
        tls = self.dir / "tls"
        return {"enabled": True, "server_name": self.net.tls_name,
                "certificate_path": str(tls / "server.pem"), "key_path": str(tls / "server.key")}

    def start_core_server(self, core, doc):
        """The real core as server with configuration `doc`, checked by the core first."""
        path = self.dir / "servers" / "core-server.json"
        path.write_text(json.dumps(doc, indent=2))
        run([core, "check", "-c", path])
        return self.spawn("core-server", [core, "run", "-c", path], ns=self.server_ns)

    def start_trojan_gfw(self, port, password):
        """Debian's trojan as a Trojan server; unknown passwords are handed on to the check
        site, as a real deployment hands them to a web site."""
        tls, path = self.dir / "tls", self.dir / "servers" / "trojan.json"
        doc = {"run_type": "server", "local_addr": self.server_ip, "local_port": port,
               "remote_addr": self.site_ip, "remote_port": self.site_port,
               "password": [password], "log_level": 2,
               "ssl": {"cert": str(tls / "server.pem"), "key": str(tls / "server.key"), "key_password": "",
                       "alpn": ["http/1.1"], "reuse_session": True, "session_ticket": False},
               "tcp": {"no_delay": True, "keep_alive": True, "reuse_port": False}}
        path.write_text(json.dumps(doc, indent=2))
        return self.spawn("trojan-gfw", ["trojan", "-c", path], ns=self.server_ns)

    def start_panel_double(self, panel_bin, scenario_text, port):
        """panel-double serving `scenario_text` on `port` (0: any); returns it and its port."""
        srv = self.dir / "servers"
        scenario = srv / "scenario.json"
        scenario.write_text(scenario_text)
        scenario.chmod(0o600)
        port_file = srv / "panel.port"
        port_file.unlink(missing_ok=True)
        p = self.spawn("panel-double", [panel_bin, "--scenario", scenario,
                                        "--listen", f"{self.server_ip}:{port}",
                                        "--cert", self.dir / "tls" / "server.pem",
                                        "--key", self.dir / "tls" / "server.key",
                                        "--port-file", port_file], ns=self.server_ns)
        return p, self.wait_port_file("panel-double", p, port_file)

    def app_folders_and_urls(self, env, core, panel_url):
        """Adds to `env` every per-user folder of the app, inside the world's folder (with the
        core where the app looks for it), and the deployment's addresses pointing into the world."""
        home = self.dir / "home"
        folders = {"HOME": home, "XDG_CONFIG_HOME": home / ".config", "XDG_DATA_HOME": home / ".local/share",
                   "XDG_CACHE_HOME": home / ".cache", "XDG_STATE_HOME": home / ".local/state",
                   "XDG_RUNTIME_DIR": self.dir / "runtime"}
        for k, v in folders.items():
            v.mkdir(parents=True, exist_ok=True, mode=0o700)
            v.chmod(0o700)
            env[k] = str(v)
        data = home / ".config" / "zantrivola"
        (data / "core").mkdir(parents=True, exist_ok=True, mode=0o700)
        data.chmod(0o700)
        shutil.copy2(core, data / "core" / "sing-box")
        site = f"http://{self.site_ip}:{self.site_port}"
        ca = str(self.dir / "tls" / "ca.pem")
        env.update({
            "ZANTRIVOLA_API_BASE_URL": panel_url, "ZANTRIVOLA_PANEL_WEB_URL": panel_url,
            "ZANTRIVOLA_WEBSITE_URL": site + "/", "ZANTRIVOLA_CONNECTIVITY_URL": site + "/generate_204",
            "ZANTRIVOLA_TEST_PAGE_URL": site + "/", "ZANTRIVOLA_CA_FILE": ca,
            # Inherited by the core, which then trusts the world's CA for the nodes' TLS and
            # nothing else.
            "SSL_CERT_FILE": ca, "SSL_CERT_DIR": str(self.dir / "tls"),
        })
        return env
