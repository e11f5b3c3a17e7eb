#!/usr/bin/env python3
"""The page end to end through the real desktop app, driven by WebKitWebDriver.

The world: panel-double over HTTPS with a CA made here, the real core as a Trojan server and
Debian's trojan as a second one, a check site answering /generate_204, and the real core as the
app's own core. As root, the app (with its TUN) runs in a client network namespace and the
servers in a server namespace, joined by a veth and with no route off the machine; Xvfb and the
private session bus listen on sockets in the test's folder, which both sides reach. Without
root everything listens on 127.0.0.1 and only the TUN steps are skipped.

A screenshot of every page goes to $ZANTRIVOLA_E2E_OUT (else --out). Exit status 0 when every
step that ran passed.
"""
import argparse
import base64
import ctypes
import datetime
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "demo"))
# The demo's WebDriver client: one W3C session over plain HTTP, and a polling wait; and the
# demo's world: namespaces, CA, servers and the app's folders.
from tour import Session, WebDriverError, missing_cjk_glyphs, wait_for  # noqa: E402
import world  # noqa: E402
from world import free_port, netns_unavailable_reason, run  # noqa: E402

CLIENT_IP, SERVER_IP, SITE_IP = "10.223.0.1", "10.223.0.2", "10.224.0.1"
NET = world.Net(prefix="zve-", client_ip=CLIENT_IP, server_ip=SERVER_IP, site_ip=SITE_IP,
                tls_name="e2e.zantrivola.test", ca_name="zantrivola e2e CA")
CLONE_NEWNET = 0x40000000
EMAIL = "e2e-user@zantrivola.test"
GIB = 1 << 30
NODE_CORE = "E2E 01 · Trojan core"
NODE_GFW = "E2E 02 · Trojan gfw"
LEAKS = ("leak-password-7f3a", "leak-token-91c2")
Failure = world.WorldError


def log(text):
    print(f"e2e: {text}", flush=True)


def setns(path):
    """Moves this (single-threaded) process into the network namespace at `path`; children
    started afterwards are born there."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise Failure(f"setns {path}: {os.strerror(ctypes.get_errno())}")
    finally:
        os.close(fd)


def tun_unavailable_reason():
    return netns_unavailable_reason("TUN and network namespaces need root")


class World(world.World):
    """Servers, namespaces, display and bus; everything it starts it also stops."""

    def __init__(self, root, core, panel_bin, namespaced):
        super().__init__(root, NET, namespaced)
        self.core = core
        self.panel_bin = panel_bin
        self.home_ns_fd = None
        self.panel = None
        for sub in ("logs", "tls", "servers"):
            (root / sub).mkdir(parents=True, exist_ok=True)

    def stop(self):
        self.stop_procs()
        if self.home_ns_fd is not None:
            setns(f"/proc/self/fd/{self.home_ns_fd}")
        self.remove_namespaces()

    def start_display_and_bus(self):
        # Unix sockets on the file system: reachable from the client namespace too (abstract
        # sockets belong to one network namespace).
        number, xvfb = self.start_xvfb("1600x1000x24", "-nolisten", "local")
        self.display = f":{number}"
        socket_path = Path(f"/tmp/.X11-unix/X{number}")
        wait_for("the X server's socket", lambda: self.expect_alive("xvfb", xvfb) or socket_path.exists(), 20, 0.05)
        bus_path = self.dir / "bus"
        self.bus_address = f"unix:path={bus_path}"
        bus = self.spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nosyslog",
                                  "--address", self.bus_address])
        wait_for("the session bus", lambda: self.expect_alive("dbus", bus) or bus_path.exists(), 20, 0.05)

    def start_servers(self):
        fixed = self.namespaced  # a private namespace has every port free
        self.ports = {"core": 8443 if fixed else free_port(), "gfw": 8444 if fixed else free_port()}
        self.passwords = {"core": secrets.token_hex(12), "gfw": secrets.token_hex(12)}
        self.start_check_site()

        direct = {"type": "direct", "tag": "direct"}
        if self.namespaced:
            # The core server reaches the site from the veth address and trojan-gfw from the
            # site's own: the site's log tells which server carried a request.
            direct["inet4_bind_address"] = SERVER_IP
        core = self.start_core_server(self.core, {
            "log": {"level": "warn"},
            "inbounds": [{"type": "trojan", "tag": "trojan", "listen": self.server_ip,
                          "listen_port": self.ports["core"],
                          "users": [{"name": "e2e", "password": self.passwords["core"]}], "tls": self.server_tls()}],
            "outbounds": [direct]})
        gfw = self.start_trojan_gfw(self.ports["gfw"], self.passwords["gfw"])
        self.wait_listening("core-server", core, self.ports["core"])
        self.wait_listening("trojan-gfw", gfw, self.ports["gfw"])

    def scenario(self, login_fault):
        now = int(time.time())
        self.expires_at = now + 30 * 86400 + 12 * 3600
        link = "trojan://{pw}@{ip}:{port}?security=tls&sni={sni}&type=tcp#{name}"
        content = [link.format(pw=self.passwords[k], ip=self.server_ip, port=self.ports[k], sni=NET.tls_name,
                               name=name.replace(" ", "%20")) for k, name in (("core", NODE_CORE), ("gfw", NODE_GFW))]
        # The panel answers as the real one does (the double's "xboard" or "v2board" panel): its
        # envelope, the auth data it hands out (Xboard "Bearer ...", V2Board a bare JWT), its
        # subscription link, and plan rows in its own form (Xboard yuan in "prices", served as
        # yuan x 100 floats; V2Board cents, as strings on PHP 7).
        plans = [(1, "轻量版", 100, 2, 15), (2, "标准版", 300, 5, 25), (3, "专业版", 1000, 10, 45)]
        if self.shape == "xboard":
            rows = [{"id": i, "name": name, "show": True, "sell": True, "sort": i, "transfer_enable": gb,
                     "device_limit": devices, "prices": {"monthly": yuan}, "content": f"每月 {gb} GB 流量"}
                    for i, name, gb, devices, yuan in plans]
        else:
            rows = [{"id": i, "name": name, "show": 1, "sort": i, "transfer_enable": gb, "month_price": yuan * 100,
                     "content": f"每月 {gb} GB 流量"} for i, name, gb, devices, yuan in plans]
        s = {
            "panel": self.shape, "php": 7,
            "users": [{
                "email": EMAIL, "password": self.password, "token": secrets.token_hex(16),
                "subscription": {"plan_id": 2, "u": 2 * GIB, "d": 10 * GIB, "transfer_enable": 100 * GIB,
                                 "expired_at": self.expires_at, "reset_day": 12},
                "content": content}],
            "plans": rows,
        }
        if self.shape == "xboard":
            del s["php"]
        if login_fault:
            # A refusal that carries a share link and a token: neither may reach the screen.
            s["faults"] = {"/api/v1/passport/auth/login": {"status": 500, "json": {
                "status": "fail",
                "message": f"登录服务异常 trojan://{LEAKS[0]}@{self.server_ip}:443 token={LEAKS[1]}"}}}
        return s

    def start_panel(self, login_fault):
        """(Re)starts the panel on the same address with or without the sign-in fault."""
        if self.panel is not None:
            self.stop_proc(self.panel)
        if not hasattr(self, "panel_port"):
            self.panel_port = 9443 if self.namespaced else free_port()
        text = json.dumps(self.scenario(login_fault), ensure_ascii=False, indent=2)
        self.panel, _ = self.start_panel_double(self.panel_bin, text, self.panel_port)
        self.panel_url = f"https://{self.server_ip}:{self.panel_port}"

    def app_env(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "TZ": "UTC",
               "DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
               "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1"}
        self.app_folders_and_urls(env, self.core, self.panel_url)
        self.website_url = env["ZANTRIVOLA_WEBSITE_URL"]
        return env


class Page:
    """The page as seen through WebDriver: texts by CSS selector, clicks by exact label."""

    def __init__(self, wd, out):
        self.wd = wd
        self.out = out
        self.shots = []

    def js(self, script, *args):
        return self.wd.js(script, *args)

    def call(self, op, *args):
        """Runs one bound operation through the page's bridge, as the page would; its result."""
        answer = self.wd.s("POST", "/execute/async", {"script": (
            "const done = arguments[arguments.length - 1];"
            "window.zantrivola.App[arguments[0]](...arguments[1]).then(v => done({ok: v}), e => done({err: String(e)}));"),
            "args": [op, list(args)]})
        if "err" in answer:
            raise Failure(f"{op}: {answer['err']}")
        return answer["ok"]

    def text(self, css):
        return (self.js("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", css)
                or "").strip()

    def texts(self, css):
        return [t.strip() for t in self.js(
            "return Array.from(document.querySelectorAll(arguments[0])).map(e => e.innerText);", css) or []]

    def wait_text(self, what, css, want, timeout=30):
        """Waits until the text at `css` satisfies `want` (a text to equal, or a predicate)."""
        check = want if callable(want) else (lambda t: t == want)
        try:
            return wait_for(what, lambda: (t := self.text(css)) and check(t) and t, timeout, 0.1)
        except TimeoutError:
            raise Failure(f"{what}: {css} shows {self.text(css)!r}")

    def wait_any(self, what, css, want, timeout=30):
        """Waits until one of the texts at `css` satisfies `want`; answers that text."""
        try:
            return wait_for(what, lambda: next((t for t in self.texts(css) if want(t)), None), timeout, 0.1)
        except TimeoutError:
            raise Failure(f"{what}: {css} shows {self.texts(css)!r}")

    def find(self, css):
        return self.wd.find("css selector", css)

    def button(self, label, scope="", timeout=20):
        """The first enabled button whose whole text is `label` (inside `scope` when given)."""
        xpath = f"{scope}//button[normalize-space(.)='{label}' and not(@disabled)]"
        try:
            return wait_for(f"an enabled button {label!r}", lambda: (els := self.wd.find("xpath", xpath)) and els[0],
                            timeout, 0.1)
        except TimeoutError:
            raise Failure(f"no enabled button {label!r} within {timeout}s")

    def click(self, label, scope=""):
        self.wd.click(self.button(label, scope))

    def nav(self, label):
        self.click(label, "//nav[contains(@class,'sidebar-nav')]")

    def value(self, css):
        return self.wd.s("GET", f"/element/{self.find(css)[0]}/property/value")

    def shot(self, name):
        # WebKitGTK answers a screenshot with the next rendering update, and an idle page under
        # Xvfb makes none: a 1-pixel, nearly transparent ticker repaints every frame meanwhile.
        self.js("""
            const d = document.createElement('div');
            d.id = '__e2e_tick';
            d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0.004;pointer-events:none';
            document.body.appendChild(d);
            let n = 0;
            const tick = () => { d.style.background = n++ % 2 ? '#000' : '#fff';
                                 window.__e2eTick = requestAnimationFrame(tick); };
            tick();""")
        try:
            png = base64.b64decode(self.wd.s("GET", "/screenshot", timeout=20))
        finally:
            self.js("cancelAnimationFrame(window.__e2eTick);"
                    "const d = document.getElementById('__e2e_tick'); if (d) d.remove();")
        path = self.out / f"{len(self.shots) + 1:02d}-{name}.png"
        path.write_bytes(png)
        self.shots.append(path)


def expect(cond, text):
    if not cond:
        raise Failure(text)


class Run:
    def __init__(self, world, page, tun_skip):
        self.w = world
        self.p = page
        self.tun_skip = tun_skip
        self.only = set()  # names of the steps to run; empty: all
        self.results = []  # (name, "ok" | "skip" | "FAIL", seconds, detail)

    def step(self, name, fn, needs_tun=False, fatal=True):
        if self.only and name not in self.only:
            self.results.append((name, "skip", 0.0, "not selected"))
            return
        if needs_tun and self.tun_skip:
            self.results.append((name, "skip", 0.0, self.tun_skip))
            log(f"skip {name}: {self.tun_skip}")
            return
        t0 = time.monotonic()
        try:
            detail = fn() or ""
        except (Failure, WebDriverError, TimeoutError, OSError) as e:
            took = time.monotonic() - t0
            self.results.append((name, "FAIL", took, str(e)))
            log(f"FAIL {name} ({took:.1f}s): {e}")
            try:
                self.p.shot("failed-" + re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-"))
            except (WebDriverError, OSError):
                pass
            if fatal:
                raise
            return
        took = time.monotonic() - t0
        self.results.append((name, "ok", took, detail))
        log(f"ok   {name} ({took:.1f}s): {detail}")

    # -- the checks --------------------------------------------------------------------
    def sign_in_refused(self):
        p = self.p
        wait_for("the sign-in form", lambda: p.find("input[type=email]"), 60)
        # Ping has answered once the status line leaves its first value.
        p.wait_text("the back-end status", ".login-meta-status", lambda t: t != "连接中")
        p.shot("sign-in")
        self.p.wd.type(p.find("input[type=email]")[0], EMAIL)
        self.p.wd.type(p.find("input[type=password]")[0], self.w.password)
        p.click("登录")
        shown = p.wait_text("the sign-in error", ".login-panel .notice", lambda t: True)
        p.shot("sign-in-refused")
        for leak in LEAKS:
            expect(leak not in shown, f"the sign-in error shows a secret: {shown!r}")
        # The back end redacts the link, the page the key and its value.
        want = "POST /api/v1/passport/auth/login failed: HTTP 500: 登录服务异常 [redacted-node-link] 敏感信息已隐藏"
        expect(shown == want, f"the sign-in error reads {shown!r}, want {want!r}")
        expect(not p.find(".app-shell"), "a refused sign-in still opened the frame")
        expect(p.value("input[type=email]") == EMAIL, "the typed e-mail was lost")
        return shown

    def chinese_glyphs(self):
        p = self.p
        wait_for("the sign-in form", lambda: p.find("input[type=email]"), 60)
        boxes = missing_cjk_glyphs(p.wd)
        expect(not boxes, "the page draws Chinese as missing-glyph boxes (no Chinese font?): " + "".join(boxes))
        return "every sampled character has a glyph"

    def sign_in(self):
        p = self.p
        self.w.start_panel(login_fault=False)
        p.click("登录")
        wait_for("the signed-in frame", lambda: p.find(".app-shell"), 30)
        plan = p.wait_text("the plan", ".subscription-overview h2", "标准版")
        p.wait_text("the active sidebar entry", ".sidebar-link.is-active", "首页")
        return f"plan {plan}"

    def home(self):
        p = self.p
        tiles = wait_for("the subscription figures", lambda: (t := self.metric_tiles()) and
                         t.get("到期时间", [""])[0] != "未提供" and t, 20, 0.1)
        expiry = datetime.datetime.fromtimestamp(self.w.expires_at, datetime.timezone.utc).strftime("%Y/%m/%d")
        want = {"已用流量": ["12.00 GB / 100.00 GB"], "剩余流量": ["88.00 GB"],
                "到期时间": [expiry, "剩余 31 天"], "使用进度": ["12%", "12 天后重置流量"]}
        expect(tiles == want, f"subscription tiles {tiles} want {want}")
        expect(p.text(".available-badge strong") == "88%", "available badge " + p.text(".available-badge strong"))
        node = p.wait_text("the selected node", ".current-node-name", NODE_CORE)
        expect(p.text(".current-line-summary strong") == node, "the hero names another node")
        expect(p.text(".connection-hero h1") == "未连接", "hero " + p.text(".connection-hero h1"))
        if self.tun_skip:
            warning = p.text(".connection-notices .notice.is-warning")
            expect("管理员" in warning, f"no administrator warning without root: {warning!r}")
        p.shot("home")
        return f"node {node}; " + "; ".join(f"{k} {' '.join(v)}" for k, v in tiles.items())

    def metric_tiles(self):
        tiles = self.p.js("return Array.from(document.querySelectorAll('.metric-tile')).map(t => ["
                          "t.querySelector('.metric-label').innerText,"
                          "Array.from(t.querySelectorAll('.metric-value, .metric-note')).map(e => e.innerText)]);")
        return {label: [v.strip() for v in values] for label, values in tiles or []}

    def hero_watch(self):
        # Headings are recorded as they change, so a short "连接中" is not missed between polls.
        self.p.js("""
            window.__e2eHeadings = [];
            const seen = () => { const h = document.querySelector('.connection-hero h1');
              if (h && window.__e2eHeadings[window.__e2eHeadings.length - 1] !== h.innerText)
                window.__e2eHeadings.push(h.innerText); };
            if (window.__e2eObserver) window.__e2eObserver.disconnect();
            window.__e2eObserver = new MutationObserver(seen);
            window.__e2eObserver.observe(document.body, {subtree: true, childList: true, characterData: true});
            seen();""")

    def hero_timeline(self):
        """Records each heading the hero shows with the wall-clock time it appeared, in ms."""
        self.p.js("""
            window.__e2eTimeline = [];
            const seen = () => { const h = document.querySelector('.connection-hero h1');
              const t = window.__e2eTimeline;
              if (h && (!t.length || t[t.length - 1][0] !== h.innerText)) t.push([h.innerText, Date.now()]); };
            if (window.__e2eTimelineObserver) window.__e2eTimelineObserver.disconnect();
            window.__e2eTimelineObserver = new MutationObserver(seen);
            window.__e2eTimelineObserver.observe(document.body, {subtree: true, childList: true, characterData: true});
            seen();""")

    def kill_core_and_time(self, pid, before):
        """Kills the core with SIGKILL and answers the headings after it as (text, ms after the kill),
        once the hero has left `before`."""
        self.hero_timeline()
        killed_at = time.time() * 1000
        os.kill(pid, signal.SIGKILL)
        timeline = wait_for("the hero to change after the kill", lambda: (t := self.p.js("return window.__e2eTimeline;"))
                            and len(t) > 1 and t, 10, 0.02)
        expect(timeline[0][0] == before, f"the hero showed {timeline[0][0]!r} before the kill, want {before!r}")
        return [(text, at - killed_at) for text, at in timeline[1:]]

    def push_latency_local_proxy(self):
        """The back end pushes a change to the page as it happens: a killed local proxy shows on
        the home page within 300 ms (the poll alone took up to 3 s). Whatever the app then does
        with the dead core (it may start it again), the first change is what is timed."""
        p = self.p
        p.nav("设置")
        p.click("启动本地代理")
        p.button("停止代理", timeout=60)
        p.nav("首页")
        p.wait_text("the running proxy on the home page", ".connection-hero h1", "本地代理已启动")
        pid = p.call("LocalProxyStatus").get("pid")
        expect(isinstance(pid, int) and pid > 0, f"the local proxy reports no pid: {pid!r}")
        changes = self.kill_core_and_time(pid, "本地代理已启动")
        first, after_ms = changes[0]
        expect(after_ms <= 300, f"the page showed {first!r} {after_ms:.0f} ms after the kill (target 300 ms)")
        p.shot("local-proxy-killed")
        # Leave nothing running for the steps after this one.
        p.call("StopLocalProxy")
        p.wait_text("the stopped proxy", ".connection-hero h1", "未连接", 30)
        return f"{first!r} shown {after_ms:.0f} ms after kill -9 of the core (pid {pid})"

    def tun_core_killed_heals(self):
        """kill -9 of the TUN core: the hero shows the restart within 300 ms, keeps the disconnect
        button, and returns to connected with "已重新连接"."""
        p = self.p
        p.nav("首页")
        p.wait_text("the connection", ".connection-hero h1", "已连接")
        seen = len(self.w.check_site_requests())
        pid = p.call("ConnectionStatus").get("pid")
        expect(isinstance(pid, int) and pid > 0, f"the connection reports no pid: {pid!r}")
        try:
            return self.heals_after_kill(pid, seen)
        finally:
            # Whatever happened, the steps after this one find a connection.
            if p.text(".connection-hero h1") in ("未连接", "连接失败"):
                p.click("连接", "//section[contains(@class,'connection-hero')]")
                p.wait_text("the connection again", ".connection-hero h1", "已连接", 90)

    def heals_after_kill(self, pid, seen):
        p = self.p
        changes = self.kill_core_and_time(pid, "已连接")
        first, after_ms = changes[0]
        expect(first == "正在重新连接", f"after the kill the hero showed {[c[0] for c in changes]}")
        expect(after_ms <= 300, f"the page showed {first!r} {after_ms:.0f} ms after the kill (target 300 ms)")
        p.wait_text("the connection back", ".connection-hero h1", "已连接", 30)
        headings = [c[0] for c in self.kill_timeline()]
        back = p.wait_any("the reconnected notice", ".connection-notices .notice.is-success",
                          lambda t: t == "已重新连接", 10)
        expect(p.text(".connect-button") == "断开连接", "button " + p.text(".connect-button"))
        remotes = wait_for("a check through the new core", lambda: self.gen204_from(seen), 20, 0.1)
        expect(CLIENT_IP not in remotes, f"the restart's check went around the tunnel: the site saw {remotes}")
        p.shot("tun-core-restarted")
        return f"{' → '.join(headings)}; first change {after_ms:.0f} ms after kill -9; {back}"

    def kill_timeline(self):
        return [(text, at) for text, at in self.p.js("return window.__e2eTimeline;")[1:]]

    def gen204_from(self, since):
        return [r["remote"] for r in self.w.check_site_requests()[since:] if r["path"] == "/generate_204"]

    def connect(self):
        p = self.p
        seen = len(self.w.check_site_requests())
        self.hero_watch()
        p.click("连接", "//section[contains(@class,'connection-hero')]")
        p.wait_text("the connection", ".connection-hero h1", lambda t: t in ("已连接", "连接失败"), 90)
        headings = p.js("return window.__e2eHeadings;")
        notices = p.texts(".connection-notices .notice")
        expect(p.text(".connection-hero h1") == "已连接", f"connect failed: {notices}")
        expect("连接中" in headings, f"the hero never showed 连接中: {headings}")
        expect("state-connected_tun" in p.js("return document.querySelector('.connection-hero').className;"),
               "the hero is not in the connected_tun state")
        test = next((n for n in notices if n.startswith("TUN 连通性测试")), "")
        expect(test.startswith("TUN 连通性测试成功 · HTTP 204 · ") and test.endswith("ms"),
               f"TUN test line {test!r}")
        expect(p.text(".connect-button") == "断开连接", "button " + p.text(".connect-button"))
        remotes = self.gen204_from(seen)
        expect(remotes and CLIENT_IP not in remotes and SERVER_IP in remotes,
               f"the check went around the tunnel: the site saw {remotes}")
        p.shot("connected")
        return f"{' → '.join(headings)}; {test}; the site saw {sorted(set(remotes))}"

    def switch_node(self):
        p = self.p
        p.click("切换节点")
        p.wait_text("the node page", ".node-select-title h1, .node-select-title h2", "选择节点")
        p.wait_text("the switch hint", ".node-switch-status", "当前已连接，点击其他节点将自动切换。")
        cards = p.texts(".node-card .node-main strong")
        expect(cards == [NODE_CORE, NODE_GFW], f"node cards {cards}")
        expect(p.text(".node-card.is-selected .node-state-label") == "当前连接", "selected card state")
        p.shot("nodes")
        seen = len(self.w.check_site_requests())
        card = p.wd.find("xpath", f"//button[contains(@class,'node-card')][.//strong[normalize-space(.)='{NODE_GFW}']]")
        p.wd.click(card[0])
        done = p.wait_text("the switch", ".node-switch-status",
                           lambda t: t.startswith("已切换到") or t.startswith("切换失败"), 90)
        expect(done == f"已切换到「{NODE_GFW}」。", f"switch: {done}; {p.texts('.notice')}")
        expect("is-success" in p.js("return document.querySelector('.node-switch-status').className;"), "tone")
        p.wait_text("the new connection", ".node-card.is-selected .node-main strong", NODE_GFW)
        p.wait_text("the new card state", ".node-card.is-selected .node-state-label", "当前连接")
        remotes = self.gen204_from(seen)
        expect(SITE_IP in remotes and SERVER_IP not in remotes,
               f"after the switch the check did not go through trojan-gfw: the site saw {remotes}")
        p.shot("nodes-switched")
        p.click("返回")
        p.wait_text("the hero after the switch", ".current-line-summary strong", NODE_GFW)
        p.wait_text("the hero state", ".connection-hero h1", "已连接")
        return f"{done}; the site saw {sorted(set(remotes))}"

    def select_node_offline(self):
        p = self.p
        p.click("切换节点")
        p.wait_text("the node page", ".node-select-title h1, .node-select-title h2", "选择节点")
        cards = p.texts(".node-card .node-main strong")
        expect(cards == [NODE_CORE, NODE_GFW], f"node cards {cards}")
        p.shot("nodes")
        card = p.wd.find("xpath", f"//button[contains(@class,'node-card')][.//strong[normalize-space(.)='{NODE_GFW}']]")
        p.wd.click(card[0])
        done = p.wait_text("the selection", ".node-switch-status", f"已选择「{NODE_GFW}」。")
        p.wait_text("the selected card", ".node-card.is-selected .node-main strong", NODE_GFW)
        p.shot("nodes-selected")
        p.click("返回")
        p.wait_text("the hero's node", ".current-line-summary strong", NODE_GFW)
        return done

    def latency_all(self):
        """"全部测速" fills every card with its latency, the sort toggle orders them, and the
        selected card keeps its own state line."""
        p = self.p
        p.click("切换节点")
        p.wait_text("the node page", ".node-select-title h1, .node-select-title h2", "选择节点")
        selected = (p.text(".node-card.is-selected .node-state-label"),
                    p.text(".node-card.is-selected .node-state small"))
        p.click("全部测速")
        p.wait_any("the run's progress or end", ".node-select-actions button",
                   lambda t: t.startswith("测速中") or t == "全部测速")
        p.button("全部测速", timeout=40)
        labels = dict(zip(p.texts(".node-card .node-main strong"), p.texts(".node-card .node-latency")))
        expect(sorted(labels) == sorted([NODE_CORE, NODE_GFW]), f"latency cards {labels}")
        times = {name: int(m.group(1)) for name, t in labels.items() if (m := re.fullmatch(r"(\d+) ms", t))}
        expect(len(times) == 2, f"every node measured: {labels}")
        expect((p.text(".node-card.is-selected .node-state-label"),
                p.text(".node-card.is-selected .node-state small")) == selected,
               f"the selected card's own line changed: {selected}")
        p.click("按延迟排序")
        order = p.texts(".node-card .node-main strong")
        expect(order == sorted(times, key=lambda n: times[n]), f"sorted {order} by {times}")
        p.shot("nodes-latency")
        p.click("按延迟排序")
        p.click("返回")
        return f"{labels}"

    def disconnect(self):
        p = self.p
        self.hero_watch()
        p.click("断开连接", "//section[contains(@class,'connection-hero')]")
        p.wait_text("the disconnection", ".connection-hero h1", lambda t: t in ("未连接", "连接失败"), 60)
        headings = p.js("return window.__e2eHeadings;")
        expect(p.text(".connection-hero h1") == "未连接", "disconnect: " + str(p.texts(".connection-notices .notice")))
        notice = p.wait_any("the recovery notice", ".connection-notices .notice.is-success",
                            lambda t: t == "已断开连接。如断开后网络异常，请点击恢复网络或重启电脑。")
        row = p.text(".recovery-row")
        expect("如断开后网络异常，请点击恢复网络或重启电脑。" in row and "恢复网络" in row, f"recovery row {row!r}")
        expect("断开中" in headings, f"the hero never showed 断开中: {headings}")
        p.shot("disconnected")
        return f"{' → '.join(headings)}; {notice}"

    def account(self):
        p = self.p
        p.nav("个人中心")
        p.wait_text("the account e-mail", ".account-card", lambda t: EMAIL in t)
        p.wait_text("the subscription card", ".subscription-card-visual", lambda t: "标准版" in t)
        p.shot("account")
        return EMAIL

    def store(self):
        p = self.p
        p.nav("商店")
        names = wait_for("the plans", lambda: len(n := p.texts(".plan-card h2, .plan-card h3")) == 3 and n, 20, 0.1)
        expect(names == ["轻量版", "标准版", "专业版"], f"plans {names}")
        featured = p.texts(".plan-card.is-featured .plan-label")
        expect(featured == ["推荐"], f"featured labels {featured}")
        expect("标准版" in p.text(".plan-card.is-featured"), "the featured card is not 标准版")
        expect(p.find(".plan-card.is-featured button.primary-button"), "the featured card's button is not primary")
        expect(p.texts(".plan-card:not(.is-featured) .plan-label") == ["套餐", "套餐"], "other labels")
        notice = p.text(".page-stack > .notice")
        expect(notice == "套餐以实际购买页为准，价格与流量已从后台同步。", f"store notice {notice!r}")
        p.shot("store")
        return f"{names}, recommended 标准版"

    def proxy_test(self):
        p = self.p
        p.click("测试代理")
        test = p.wait_any("the proxy test", ".local-proxy-panel .notice", lambda t: t.startswith("本地代理测试"), 30)
        expect(test.startswith("本地代理测试成功 · HTTP 204 · ") and test.endswith("ms"), f"proxy test {test!r}")
        return test

    def settings_start_proxy(self):
        p = self.p
        p.nav("设置")
        p.wait_text("the local proxy panel", ".local-proxy-panel .mode-summary strong", "VPN 未连接")
        addresses = p.texts(".proxy-address code")
        expect(addresses == ["127.0.0.1:2080", "127.0.0.1:2081", "127.0.0.1:2082"], f"addresses {addresses}")
        p.shot("settings")
        p.click("启动本地代理")
        p.button("停止代理", timeout=60)
        summary = p.wait_text("the running proxy", ".local-proxy-panel .mode-summary",
                              lambda t: t.startswith("本地代理已启动，当前未接管系统网络"))
        expect(summary.splitlines()[-1] == f"当前节点：{NODE_GFW}", f"summary {summary!r}")
        test = self.proxy_test()
        p.wd.click(p.find("button[title='复制 socks5 代理地址']")[0])
        copied = p.wait_any("the copy confirmation", ".local-proxy-panel .notice.is-success",
                            lambda t: t == "已复制 SOCKS5 代理地址")
        clip = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10,
                              env={**os.environ, "DISPLAY": self.w.display})
        expect(clip.stdout == "socks5://127.0.0.1:2081", f"clipboard holds {clip.stdout!r} {clip.stderr.strip()}")
        p.shot("settings-local-proxy")
        p.nav("首页")
        home = p.wait_text("the home state", ".connection-hero h1", "本地代理已启动")
        return f"{summary.splitlines()[0]}; {test}; {copied}; home shows {home}"

    def switch_local_proxy(self):
        """A switch keeps the kind of connection: the local proxy comes back on the other node."""
        p = self.p
        p.nav("首页")
        p.click("切换节点")
        # The status line keeps the last switch's message; the selected card tells the state.
        p.wait_text("the running proxy's card", ".node-card.is-selected .node-state-label", "当前连接")
        seen = len(self.w.check_site_requests())
        card = p.wd.find("xpath", f"//button[contains(@class,'node-card')][.//strong[normalize-space(.)='{NODE_CORE}']]")
        p.wd.click(card[0])
        done = p.wait_text("the switch", ".node-switch-status",
                           lambda t: t.startswith("已切换到") or t.startswith("切换失败"), 60)
        expect(done == f"已切换到「{NODE_CORE}」。", f"switch: {done}; {p.texts('.notice')}")
        p.wait_text("the new card state", ".node-card.is-selected .node-state-label", "当前连接")
        p.nav("设置")
        p.wait_text("the proxy on the new node", ".local-proxy-panel .mode-summary",
                    lambda t: t.startswith("本地代理已启动") and t.endswith(f"当前节点：{NODE_CORE}"))
        test = self.proxy_test()
        detail = f"{done}; {test}"
        if self.w.namespaced:
            remotes = self.gen204_from(seen)
            expect(remotes and set(remotes) == {SERVER_IP},
                   f"after the switch the proxy test did not go through the core server: the site saw {remotes}")
            detail += f"; the site saw {sorted(set(remotes))}"
        return detail

    def settings_stop_proxy(self):
        p = self.p
        p.nav("设置")
        p.click("停止代理")
        p.button("启动本地代理", timeout=30)
        p.wait_text("the stopped proxy", ".local-proxy-panel .mode-summary strong", "VPN 未连接")
        p.nav("首页")
        return p.wait_text("the home state", ".connection-hero h1", "未连接")

    def deployment_addresses(self):
        """The deployment's web addresses (ZANTRIVOLA_WEBSITE_URL, ZANTRIVOLA_PANEL_WEB_URL) are
        what the page opens and shows, not its compiled-in defaults."""
        p = self.p
        p.nav("设置")
        shown = p.wait_text("the about row", ".settings-panel .text-button", lambda t: True)
        handed = p.js("const d = window.zantrivola && window.zantrivola.deployment; return d ? d : null;")
        want = self.w.website_url
        expect(shown == want, f"the settings page shows {shown!r} as the web site, want {want!r} "
                              f"(the host handed the page {handed!r})")
        return shown

    def connected_local_on_home(self):
        p = self.p
        p.nav("首页")
        return p.wait_text("the home state", ".connection-hero h1", "本地代理已启动")

    def sign_out(self):
        p = self.p
        p.click("退出登录", "//div[contains(@class,'header-actions')]")
        wait_for("the sign-in screen", lambda: p.find("input[type=email]"), 30)
        expect(not p.find(".app-shell"), "the frame is still shown")
        kept = p.value("input[type=email]")
        expect(kept == EMAIL, f"the e-mail field holds {kept!r}")
        expect(p.value("input[type=password]") == self.w.password, "the typed password was not kept")
        p.shot("signed-out")
        return f"e-mail kept: {kept}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--app", required=True, help="the zantrivola executable")
    ap.add_argument("--panel", required=True, help="the panel-double executable")
    ap.add_argument("--core", default=os.environ.get("ZANTRIVOLA_CORE_BIN", ""), help="the real core")
    ap.add_argument("--out", required=True, help="screenshot folder unless $ZANTRIVOLA_E2E_OUT is set")
    ap.add_argument("--panel-shape", choices=("xboard", "v2board"), default="xboard",
                    help="which real panel the stand-in answers as")
    ap.add_argument("--step", action="append", default=[],
                    help="run only this step (its name as the summary lists it; repeatable); the "
                         "steps it builds on must be named too")
    args = ap.parse_args()
    if not args.core:
        args.core = run([REPO / "scripts" / "install-core"]).strip()
    for f in (args.app, args.panel, args.core):
        if not os.access(f, os.X_OK):
            raise Failure(f"{f} is not an executable")
    out = Path(os.environ.get("ZANTRIVOLA_E2E_OUT") or args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob("*.png"):
        old.unlink()
    log(f"screenshots: {out}")

    tun_skip = tun_unavailable_reason()
    t_start = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="zantrivola-e2e-") as tmp:
        root = Path(tmp)
        os.chmod(root, 0o755)
        w = World(root, args.core, args.panel, namespaced=not tun_skip)
        w.password = "e2e-" + secrets.token_hex(6)
        w.shape = args.panel_shape
        wd = None
        driver = None
        r = None
        try:
            w.make_tls()
            if w.namespaced:
                w.make_namespaces()
            w.start_display_and_bus()
            w.start_servers()
            w.start_panel(login_fault=True)
            env = w.app_env()
            if w.namespaced:
                # From here on this process and its children live in the client namespace.
                w.home_ns_fd = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
                setns(f"/run/netns/{w.client_ns}")
            port = free_port()
            driver = w.spawn("webdriver", ["WebKitWebDriver", f"--port={port}"], env=env)
            wd = Session(port)
            wait_for("WebKitWebDriver", lambda: wd.call("GET", "/status", timeout=5).get("ready"), 20, 0.05)
            wd.start({"browserName": "zantrivola",
                      "webkitgtk:browserOptions": {"binary": str(args.app), "args": ["--automation"]}})
            log(f"world ready in {time.monotonic() - t_start:.1f}s "
                f"({'namespaces ' + w.client_ns + ' / ' + w.server_ns if w.namespaced else '127.0.0.1'})")
            page = Page(wd, out)
            r = Run(w, page, tun_skip)
            r.only = set(args.step)
            r.step("the page's Chinese has glyphs", r.chinese_glyphs)
            r.step("sign-in refused, error redacted", r.sign_in_refused)
            r.step("sign-in", r.sign_in)
            r.step("home: plan, traffic, expiry, node", r.home)
            r.step("one-click connect (TUN)", r.connect, needs_tun=True)
            if tun_skip:
                r.step("node page: select a node", r.select_node_offline)
            r.step("node page: switch the running connection", r.switch_node, needs_tun=True)
            r.step("TUN core killed: the hero shows the restart and the return", r.tun_core_killed_heals,
                   needs_tun=True, fatal=False)
            r.step("node page: every node's latency", r.latency_all, fatal=False)
            r.step("disconnect with the recovery notice", r.disconnect, needs_tun=True)
            r.step("account page", r.account)
            r.step("store: plans and the recommended card", r.store)
            r.step("status pushed: a killed local proxy shows within 300 ms", r.push_latency_local_proxy)
            r.step("settings: local proxy start, test, copy", r.settings_start_proxy)
            r.step("node page: switch the running local proxy", r.switch_local_proxy)
            r.step("settings: local proxy stop", r.settings_stop_proxy)
            r.step("settings: the deployment's web site address", r.deployment_addresses, fatal=False)
            r.step("sign-out keeps the e-mail", r.sign_out)
        except (Failure, WebDriverError, TimeoutError, OSError) as e:
            if r is None or not r.results or r.results[-1][1] != "FAIL":
                log(f"FAIL setting up: {e}")
                for name in ("webdriver", "panel-double", "core-server", "trojan-gfw"):
                    if tail := w.log_tail(name, 1500):
                        log(f"--- {name} log ---\n{tail}")
            else:
                log("--- webdriver/app log (tail) ---\n" + w.log_tail("webdriver", 3000))
        finally:
            if wd is not None:
                wd.end()
            w.stop()
            # The servers' and the app's logs stay beside the screenshots.
            shutil.rmtree(out / "logs", ignore_errors=True)
            shutil.copytree(root / "logs", out / "logs")
        total = time.monotonic() - t_start
        results = r.results if r else []
        log("summary:")
        for name, status, took, detail in results:
            print(f"  {status:<4} {took:5.1f}s  {name}" + (f"  ({detail})" if status == "skip" else ""))
        log(f"{len(results)} steps in {total:.1f}s; screenshots in {out}")
        ok = bool(results) and all(s != "FAIL" for _, s, _, _ in results) and len(results) == 17 + bool(tun_skip)
        return 0 if ok else 1


def on_signal(signum, _frame):
    # CTest's time-out and Ctrl-C: stop through the finally blocks, which clean up.
    raise Failure(f"stopped by signal {signum}")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        sys.exit(main())
    except Failure as e:
        log(str(e))
        sys.exit(1)
