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
sys.path.insert(0, str(HERE))
import world  # noqa: E402
from world import free_port, netns_unavailable_reason  # noqa: E402

NET = world.Net(prefix="zvd-", client_ip="10.213.0.1", server_ip="10.213.0.2", site_ip="10.214.0.1",
                tls_name="demo.zantrivola.test", ca_name="zantrivola demo CA")
PRIVATE_BUS = ["dbus-run-session", f"--config-file={HERE / 'dbus-session.conf'}", "--"]
DemoError = world.WorldError


def log(text):
    print(f"demo: {text}", file=sys.stderr, flush=True)


def display_reachable():
    if not os.environ.get("DISPLAY"):
        return False
    try:
        return subprocess.run(["xdpyinfo"], capture_output=True, timeout=5).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class World(world.World):
    def __init__(self, args):
        super().__init__(Path(args.dir).resolve(), NET, namespaced=os.geteuid() == 0)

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

    def start_servers(self, core):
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
        self.start_check_site()

        cert = self.server_tls()
        listen = self.server_ip
        server = self.start_core_server(core, {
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
        })
        trojan = self.start_trojan_gfw(self.ports["TROJAN_GFW_PORT"], self.secrets["TROJAN_GFW_PASSWORD"])

        self.wait_listening("core-server", server, self.ports["VLESS_PORT"])
        self.wait_listening("core-server", server, self.ports["TROJAN_CORE_PORT"])
        self.wait_listening("core-server", server, self.ports["HYSTERIA2_PORT"], udp=True)
        self.wait_listening("trojan-gfw", trojan, self.ports["TROJAN_GFW_PORT"])

    def start_panel(self, panel_bin):
        self.email = "demo@zantrivola.test"
        self.password = "demo-" + secrets.token_hex(3)
        values = {
            "EMAIL": self.email, "PASSWORD": self.password, "TOKEN": secrets.token_hex(16),
            "EXPIRES_AT": str(int(time.time()) + 41 * 86400), "SERVER_IP": self.server_ip,
            "TLS_NAME": NET.tls_name, **{k: str(v) for k, v in self.ports.items()}, **self.secrets,
        }
        text = string.Template((HERE / "scenario.template.json").read_text()).substitute(values)
        json.loads(text)  # a template edit that breaks JSON fails here, not in the panel
        _, port = self.start_panel_double(panel_bin, text, 9443 if self.namespaced else 0)
        self.panel_url = f"https://{self.server_ip}:{port}"

    def app_env(self, core):
        """The app's environment: deployment values pointing into the world, and every
        per-user folder inside the demo folder."""
        env = {k: v for k, v in os.environ.items()
               if k in ("PATH", "LANG", "LC_ALL", "TERM", "DISPLAY", "XAUTHORITY", "TZ")}
        if "XAUTHORITY" not in env and os.environ.get("HOME"):
            xauth = Path(os.environ["HOME"]) / ".Xauthority"
            if os.path.exists(xauth):
                env["XAUTHORITY"] = str(xauth)
        env.setdefault("LANG", "C.UTF-8")
        env["GDK_BACKEND"] = "x11"
        self.app_folders_and_urls(env, core, self.panel_url)
        (self.dir / "app.env").write_text("".join(f"{k}={v}\n" for k, v in sorted(env.items())))
        return env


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
    if os.geteuid() == 0 and (why := netns_unavailable_reason("network namespaces need root")):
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
    number, _ = w.start_xvfb("1280x800x24")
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
             NET.client_ip not in via else ""))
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
