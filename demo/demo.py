#!/usr/bin/env python3
"""Starts the demo world and the desktop app in it; `scripts/demo` calls this after building.

The world: a stand-in panel (HTTPS, a test CA made here) with a demo account, three plans and a
subscription whose nodes are local Trojan, VLESS and Hysteria2 servers (the real core as server,
and Debian's trojan), plus a connectivity-check site. Run as root, the world lives in two network
namespaces made here (the app and its TUN in one, the servers in the other, a veth between and
no route off the machine); as a normal user everything listens on 127.0.0.1 and the app uses its
local proxy, since TUN is refused without administrator rights.

With a reachable display the window opens for you; otherwise (or with --headless) the app runs
under Xvfb and demo/tour.py drives its page through WebDriver, saving a screenshot per page.
Nothing outside the demo folder is written: the app's XDG folders and HOME point into it.
"""
import argparse
import json
import os
import secrets
import shutil
import signal
import socket
import string
import subprocess
import sys
import time
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
PREFIX = "zvd-"  # namespaces: zvd-<pid>-c (client), zvd-<pid>-s (server)
CLIENT_IP, SERVER_IP, SITE_IP = "10.213.0.1", "10.213.0.2", "10.214.0.1"
TLS_NAME = "demo.zantrivola.test"  # only ever sent as SNI; nothing resolves it
PRIVATE_BUS = ["dbus-run-session", f"--config-file={HERE / 'dbus-session.conf'}", "--"]


class DemoError(Exception):
    pass


def log(text):
    print(f"demo: {text}", file=sys.stderr, flush=True)


def run(argv, **kw):
    """Runs a short command; a failure is a DemoError naming it and its output."""
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60, **kw)
    if r.returncode != 0:
        raise DemoError(f"{' '.join(argv)}: {(r.stderr or r.stdout).strip()}")
    return r.stdout


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def display_reachable():
    if not os.environ.get("DISPLAY"):
        return False
    try:
        return subprocess.run(["xdpyinfo"], capture_output=True, timeout=5).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def netns_unavailable_reason():
    if os.geteuid() != 0:
        return "network namespaces need root"
    if shutil.which("ip") is None:
        return "the ip command (iproute2) is not installed"
    if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
        return "/dev/net/tun is not available"
    if subprocess.run(["ip", "netns", "list"], capture_output=True).returncode != 0:
        return "`ip netns` does not work here"
    return ""


class World:
    def __init__(self, args):
        self.args = args
        self.dir = Path(args.dir).resolve()
        self.namespaced = os.geteuid() == 0
        self.procs = []  # (name, Popen), stopped in reverse order
        self.netns = []
        self.client_ns = self.server_ns = ""
        self.server_ip = SERVER_IP if self.namespaced else "127.0.0.1"
        self.site_ip = SITE_IP if self.namespaced else "127.0.0.1"

    # -- processes ------------------------------------------------------------------------
    def spawn(self, name, argv, ns="", env=None, stdout_file=None):
        """Starts a child in its own process group (so a stop reaches its children too),
        inside namespace `ns` when given, with its output in logs/<name>.log."""
        logs = self.dir / "logs"
        logs.mkdir(exist_ok=True)
        out = open(stdout_file or logs / f"{name}.log", "ab")
        err = out if stdout_file is None else open(logs / f"{name}.log", "ab")
        full = (["ip", "netns", "exec", ns] if ns else []) + [str(a) for a in argv]
        p = subprocess.Popen(full, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                             start_new_session=True)
        self.procs.append((name, p))
        return p

    def expect_alive(self, name, p):
        if p.poll() is not None:
            tail = (self.dir / "logs" / f"{name}.log").read_text(errors="replace")[-2000:]
            raise DemoError(f"{name} exited with status {p.returncode}:\n{tail}")

    def wait_listening(self, name, p, port, udp=False, ns="", timeout=20):
        """Waits until something listens on `port` (in `ns`), failing early when `p` dies."""
        argv = (["ip", "netns", "exec", ns] if ns else []) + ["ss", "-Hlun" if udp else "-Hltn"]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.expect_alive(name, p)
            out = subprocess.run(argv, capture_output=True, text=True).stdout
            if any(line.split()[3].endswith(f":{port}") for line in out.splitlines() if len(line.split()) > 3):
                return
            time.sleep(0.1)
        raise DemoError(f"{name} did not listen on port {port} within {timeout}s")

    def stop(self):
        for name, p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 5
        for name, p in reversed(self.procs):
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        for ns in self.netns:
            # Whatever still runs inside was started by this demo (the app's core, for one).
            pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True)
        self.procs.clear()
        self.netns.clear()

    # -- the world ------------------------------------------------------------------------
    def prepare_dir(self):
        if self.dir.exists():
            marker = self.dir / ".zantrivola-demo"
            if not marker.exists():
                raise DemoError(f"{self.dir} exists and is not a demo folder; choose another with --dir")
            shutil.rmtree(self.dir)
        self.dir.mkdir(parents=True)
        (self.dir / ".zantrivola-demo").touch()
        for sub in ("logs", "tls", "servers", "screenshots"):
            (self.dir / sub).mkdir()

    def make_tls(self):
        """A throw-away CA and one server certificate for every server of the world."""
        t = self.dir / "tls"
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run(["openssl", "req", "-x509", *ec, "-keyout", t / "ca.key", "-out", t / "ca.pem", "-days", "2",
             "-subj", "/CN=zantrivola demo CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        run(["openssl", "req", *ec, "-keyout", t / "server.key", "-out", t / "server.csr",
             "-subj", f"/CN={TLS_NAME}"])
        (t / "server.ext").write_text(
            f"subjectAltName=DNS:{TLS_NAME},IP:{SERVER_IP},IP:{SITE_IP},IP:127.0.0.1\n"
            "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n")
        run(["openssl", "x509", "-req", "-in", t / "server.csr", "-CA", t / "ca.pem", "-CAkey", t / "ca.key",
             "-CAcreateserial", "-out", t / "server.pem", "-days", "2", "-extfile", t / "server.ext"])
        for f in t.iterdir():
            f.chmod(0o600 if f.suffix == ".key" else 0o644)

    def make_namespaces(self):
        # Namespaces of earlier demo runs that died without cleaning up.
        for entry in Path("/run/netns").glob(PREFIX + "*") if Path("/run/netns").exists() else []:
            pid = entry.name[len(PREFIX):].split("-")[0]
            if pid.isdigit() and not Path(f"/proc/{pid}").exists():
                subprocess.run(["ip", "netns", "delete", entry.name], capture_output=True)
        base = f"{PREFIX}{os.getpid()}"
        c, s = base + "-c", base + "-s"
        for ns in (c, s):
            run(["ip", "netns", "add", ns])
            self.netns.append(ns)
        self.client_ns, self.server_ns = c, s
        for step in (
            ["link", "add", "zvd0", "netns", c, "type", "veth", "peer", "name", "zvd1", "netns", s],
            ["-n", c, "link", "set", "lo", "up"],
            ["-n", s, "link", "set", "lo", "up"],
            ["-n", c, "addr", "add", f"{CLIENT_IP}/30", "dev", "zvd0"],
            ["-n", s, "addr", "add", f"{SERVER_IP}/30", "dev", "zvd1"],
            # The check site sits behind the client's default route, like a site on the internet.
            ["-n", s, "addr", "add", f"{SITE_IP}/32", "dev", "lo"],
            ["-n", c, "link", "set", "zvd0", "up"],
            ["-n", s, "link", "set", "zvd1", "up"],
            ["-n", c, "route", "add", "default", "via", SERVER_IP, "dev", "zvd0"],
        ):
            run(["ip", *step])

    def start_servers(self, core):
        ns = self.server_ns
        srv = self.dir / "servers"
        tls = self.dir / "tls"
        fixed = self.namespaced  # a private namespace has every port free
        self.ports = {
            "TROJAN_GFW_PORT": 8441 if fixed else free_port(),
            "VLESS_PORT": 8442 if fixed else free_port(),
            "HYSTERIA2_PORT": 8443 if fixed else free_port(socket.SOCK_DGRAM),
            "TROJAN_CORE_PORT": 8444 if fixed else free_port(),
        }
        self.secrets = {
            "TROJAN_GFW_PASSWORD": secrets.token_hex(12),
            "VLESS_UUID": str(uuid.uuid4()),
            "HYSTERIA2_PASSWORD": secrets.token_hex(12),
            "TROJAN_CORE_PASSWORD": secrets.token_hex(12),
        }

        site = self.spawn("check-site", [sys.executable, HERE / "check_site.py",
                                         "--listen", f"{self.site_ip}:{80 if fixed else 0}",
                                         "--log", srv / "check-site.jsonl", "--port-file", srv / "check-site.port"],
                          ns=ns)
        self.site_port = self.wait_port_file("check-site", site, srv / "check-site.port")

        cert = {"enabled": True, "server_name": TLS_NAME,
                "certificate_path": str(tls / "server.pem"), "key_path": str(tls / "server.key")}
        listen = self.server_ip
        core_doc = {
            "log": {"level": "warn"},
            "inbounds": [
                {"type": "vless", "tag": "vless", "listen": listen, "listen_port": self.ports["VLESS_PORT"],
                 "users": [{"name": "demo", "uuid": self.secrets["VLESS_UUID"]}], "tls": cert},
                {"type": "hysteria2", "tag": "hysteria2", "listen": listen,
                 "listen_port": self.ports["HYSTERIA2_PORT"],
                 "users": [{"name": "demo", "password": self.secrets["HYSTERIA2_PASSWORD"]}], "tls": cert},
                {"type": "trojan", "tag": "trojan", "listen": listen, "listen_port": self.ports["TROJAN_CORE_PORT"],
                 "users": [{"name": "demo", "password": self.secrets["TROJAN_CORE_PASSWORD"]}], "tls": cert},
            ],
            "outbounds": [{"type": "direct", "tag": "direct"}],
        }
        (srv / "core-server.json").write_text(json.dumps(core_doc, indent=2))
        run([core, "check", "-c", srv / "core-server.json"])
        server = self.spawn("core-server", [core, "run", "-c", srv / "core-server.json"], ns=ns)

        trojan_doc = {
            "run_type": "server", "local_addr": listen, "local_port": self.ports["TROJAN_GFW_PORT"],
            # Unknown passwords are handed on here, as a real deployment hands them to a web site.
            "remote_addr": self.site_ip, "remote_port": self.site_port,
            "password": [self.secrets["TROJAN_GFW_PASSWORD"]], "log_level": 2,
            "ssl": {"cert": str(tls / "server.pem"), "key": str(tls / "server.key"), "key_password": "",
                    "alpn": ["http/1.1"], "reuse_session": True, "session_ticket": False},
            "tcp": {"no_delay": True, "keep_alive": True, "reuse_port": False},
        }
        (srv / "trojan.json").write_text(json.dumps(trojan_doc, indent=2))
        trojan = self.spawn("trojan", ["trojan", "-c", srv / "trojan.json"], ns=ns)

        self.wait_listening("core-server", server, self.ports["VLESS_PORT"], ns=ns)
        self.wait_listening("core-server", server, self.ports["TROJAN_CORE_PORT"], ns=ns)
        self.wait_listening("core-server", server, self.ports["HYSTERIA2_PORT"], udp=True, ns=ns)
        self.wait_listening("trojan", trojan, self.ports["TROJAN_GFW_PORT"], ns=ns)

    def wait_port_file(self, name, p, path, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.expect_alive(name, p)
            if path.exists() and path.read_text().strip():
                return int(path.read_text())
            time.sleep(0.05)
        raise DemoError(f"{name} did not start within {timeout}s")

    def start_panel(self, panel_bin):
        self.email = "demo@zantrivola.test"
        self.password = "demo-" + secrets.token_hex(3)
        values = {
            "EMAIL": self.email, "PASSWORD": self.password, "TOKEN": secrets.token_hex(16),
            "EXPIRES_AT": str(int(time.time()) + 41 * 86400), "SERVER_IP": self.server_ip,
            "TLS_NAME": TLS_NAME, **{k: str(v) for k, v in self.ports.items()}, **self.secrets,
        }
        text = string.Template((HERE / "scenario.template.json").read_text()).substitute(values)
        scenario = self.dir / "servers" / "scenario.json"
        scenario.write_text(text)
        scenario.chmod(0o600)
        json.loads(text)  # a template edit that breaks JSON fails here, not in the panel
        srv = self.dir / "servers"
        port = 9443 if self.namespaced else 0
        p = self.spawn("panel-double", [panel_bin, "--scenario", scenario, "--listen", f"{self.server_ip}:{port}",
                                        "--cert", self.dir / "tls" / "server.pem",
                                        "--key", self.dir / "tls" / "server.key",
                                        "--port-file", srv / "panel.port"], ns=self.server_ns)
        self.panel_url = f"https://{self.server_ip}:{self.wait_port_file('panel-double', p, srv / 'panel.port')}"

    def app_env(self, core):
        """The app's environment: deployment values pointing into the world, and every
        per-user folder inside the demo folder."""
        home = self.dir / "home"
        env = {k: v for k, v in os.environ.items()
               if k in ("PATH", "LANG", "LC_ALL", "TERM", "DISPLAY", "XAUTHORITY", "TZ")}
        if "XAUTHORITY" not in env and os.environ.get("HOME"):
            xauth = Path(os.environ["HOME"]) / ".Xauthority"
            if os.path.exists(xauth):
                env["XAUTHORITY"] = str(xauth)
        env.setdefault("LANG", "C.UTF-8")
        folders = {"HOME": home, "XDG_CONFIG_HOME": home / ".config", "XDG_DATA_HOME": home / ".local/share",
                   "XDG_CACHE_HOME": home / ".cache", "XDG_STATE_HOME": home / ".local/state",
                   "XDG_RUNTIME_DIR": self.dir / "runtime"}
        for k, v in folders.items():
            v.mkdir(parents=True, exist_ok=True, mode=0o700)
            v.chmod(0o700)
            env[k] = str(v)
        data = home / ".config" / "zantrivola"
        (data / "core").mkdir(parents=True, mode=0o700)
        data.chmod(0o700)
        shutil.copy2(core, data / "core" / "sing-box")
        tls_ca = str(self.dir / "tls" / "ca.pem")
        site = f"http://{self.site_ip}:{self.site_port}"
        env.update({
            "GDK_BACKEND": "x11",
            "ZANTRIVOLA_API_BASE_URL": self.panel_url,
            "ZANTRIVOLA_PANEL_WEB_URL": self.panel_url,
            "ZANTRIVOLA_WEBSITE_URL": site + "/",
            "ZANTRIVOLA_CONNECTIVITY_URL": site + "/generate_204",
            "ZANTRIVOLA_TEST_PAGE_URL": site + "/",
            "ZANTRIVOLA_CA_FILE": tls_ca,
            # The core is a child of the app and inherits this: it trusts the demo CA for the
            # nodes' TLS, and nothing else.
            "SSL_CERT_FILE": tls_ca,
            "SSL_CERT_DIR": str(self.dir / "tls"),
        })
        (self.dir / "app.env").write_text("".join(f"{k}={v}\n" for k, v in sorted(env.items())))
        return env

    def check_site_requests(self):
        path = self.dir / "servers" / "check-site.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def print_world(w, app):
    mode = ("network namespaces " + f"{w.client_ns} (app) / {w.server_ns} (servers), TUN"
            if w.namespaced else "127.0.0.1, local proxy (run as root for TUN inside namespaces)")
    lines = [
        "",
        "zantrivola demo world",
        f"  sign in      {w.email}  /  {w.password}",
        f"  panel        {w.panel_url}  (test CA {w.dir / 'tls' / 'ca.pem'})",
        f"  nodes        Trojan (trojan-gfw) :{w.ports['TROJAN_GFW_PORT']}, VLESS :{w.ports['VLESS_PORT']}, "
        f"Hysteria2 :{w.ports['HYSTERIA2_PORT']}, Trojan (sing-box) :{w.ports['TROJAN_CORE_PORT']} on {w.server_ip}",
        f"  check site   http://{w.site_ip}:{w.site_port}/generate_204",
        f"  network      {mode}",
        f"  app          {app}",
        f"  data folder  {w.dir / 'home' / '.config' / 'zantrivola'}",
        f"  logs         {w.dir / 'logs'}",
        "",
    ]
    print("\n".join(lines), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build folder holding the programs")
    ap.add_argument("--core", required=True, help="the real core (sing-box 1.14 or later)")
    ap.add_argument("--dir", required=True, help="demo folder (wiped at start, kept at the end)")
    ap.add_argument("--headless", action="store_true", help="drive the app under Xvfb even with a display")
    args = ap.parse_args()

    build = Path(args.build).resolve()
    app = build / "src" / "desktop" / "zantrivola"
    panel = build / "tools" / "panel-double" / "panel-double"
    for f in (panel, Path(args.core)):
        if not os.access(f, os.X_OK):
            raise DemoError(f"{f} is missing; build first (scripts/demo does)")
    if not os.access(app, os.X_OK):
        raise DemoError(f"{app} is missing: the desktop host was not built (GTK/WebKitGTK development files?)")
    if os.geteuid() == 0 and (why := netns_unavailable_reason()):
        # As root the app may take over the machine's network with TUN: only inside namespaces.
        raise DemoError(f"running as root needs network namespaces for the demo ({why}); run as a normal user")
    headless = args.headless or not display_reachable()

    w = World(args)
    stopping = {"signal": None}

    def on_signal(signum, _frame):
        stopping["signal"] = signum
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        w.prepare_dir()
        log("making the test CA and certificates")
        w.make_tls()
        if w.namespaced:
            log("making the network namespaces")
            w.make_namespaces()
        log("starting the servers")
        w.start_servers(args.core)
        w.start_panel(panel)
        env = w.app_env(args.core)
        print_world(w, app)
        if headless:
            return run_headless(w, app, env)
        return run_window(w, app, env)
    except KeyboardInterrupt:
        log("stopping")
        return 130 if stopping["signal"] == signal.SIGINT else 143
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        w.stop()


def run_window(w, app, env):
    print("The window is opening: sign in with the account above and connect.\n"
          "The demo runs the app on a private session bus, so it has no tray icon: closing the window\n"
          "only hides it. Press Ctrl-C here to stop the app and everything the demo started.", flush=True)
    # A private session bus: the demo's sign-in never lands in your keyring.
    p = w.spawn("app", [*PRIVATE_BUS, app], ns=w.client_ns, env=env)
    return p.wait()


def run_headless(w, app, env):
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdin=subprocess.DEVNULL,
                            stdout=open(w.dir / "logs" / "xvfb.log", "ab"), stderr=subprocess.STDOUT,
                            start_new_session=True)
    w.procs.append(("xvfb", xvfb))
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        number = f.readline().strip()
    if not number:
        raise DemoError("Xvfb did not start (see logs/xvfb.log)")
    env = dict(env, DISPLAY=f":{number}")
    env.pop("XAUTHORITY", None)
    results = w.dir / "tour.json"
    log(f"driving the app on display :{number} through WebDriver")
    tour = w.spawn("tour", [*PRIVATE_BUS, sys.executable, HERE / "tour.py",
                            "--app", app, "--out", w.dir / "screenshots", "--results", results,
                            "--email", w.email, "--password", w.password,
                            "--mode", "tun" if w.namespaced else "local"],
                   ns=w.client_ns, env=env)
    try:
        code = tour.wait(timeout=240)
    except subprocess.TimeoutExpired:
        raise DemoError("the UI tour took longer than 4 minutes (see logs/tour.log)")
    if not results.exists():
        tail = (w.dir / "logs" / "tour.log").read_text(errors="replace")[-3000:]
        raise DemoError(f"the UI tour ended with status {code} and no results:\n{tail}")
    report = json.loads(results.read_text())
    seen = w.check_site_requests()
    print_summary(w, report, seen)
    return 0 if report.get("ok") and code == 0 else 1


def print_summary(w, report, seen):
    print("zantrivola demo: headless run", flush=True)
    for step in report["steps"]:
        mark = "ok  " if step["ok"] else "FAIL"
        print(f"  {mark} {step['name']}: {step['detail']}")
    checks = [r for r in seen if r["path"] == "/generate_204"]
    via = sorted({r["remote"] for r in checks})
    print(f"  check site answered /generate_204 {len(checks)} time(s), asked from {', '.join(via) or 'nobody'}"
          + (f" (the proxy server's side: traffic went through the tunnel)" if w.namespaced and via and
             CLIENT_IP not in via else ""))
    print("  screenshots:")
    for shot in report["screenshots"]:
        print(f"    {shot}")
    print(f"  logs: {w.dir / 'logs'}")
    print("  result: " + ("PASS" if report.get("ok") else "FAIL"), flush=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except DemoError as e:
        log(str(e))
        sys.exit(1)
