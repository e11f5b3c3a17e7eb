#!/usr/bin/env python3
"""Drives the real desktop app through WebKitWebDriver: sign in, connect, test, every page,
disconnect, with a screenshot of each. Standard library only (W3C WebDriver over HTTP).

Runs where the app is to run (demo.py starts it inside the client namespace with a display and
a private session bus); writes a JSON report: {"ok", "steps": [{name, ok, detail}], "screenshots"}.
"""
import argparse
import base64
import http.client
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path


class WebDriverError(Exception):
    pass


class Session:
    """One W3C WebDriver session over plain HTTP to a local driver."""

    def __init__(self, port):
        self.port = port
        self.id = None

    def call(self, method, path, body=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = None if body is None else json.dumps(body).encode()
            headers = {"Content-Type": "application/json"} if data is not None else {}
            conn.request(method, path, body=data, headers=headers)
            res = conn.getresponse()
            payload = json.loads(res.read() or b"{}")
        finally:
            conn.close()
        value = payload.get("value")
        if res.status >= 400:
            err = value if isinstance(value, dict) else {}
            raise WebDriverError(f"{method} {path}: {err.get('error', res.status)}: {err.get('message', '')}")
        return value

    def start(self, capabilities):
        value = self.call("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}}, timeout=90)
        self.id = value["sessionId"]

    def s(self, method, path, body=None, timeout=60):
        return self.call(method, f"/session/{self.id}{path}", body, timeout)

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def find(self, using, value):
        els = self.s("POST", "/elements", {"using": using, "value": value})
        return [next(iter(e.values())) for e in els]

    def click(self, element):
        self.s("POST", f"/element/{element}/click", {})

    def type(self, element, text):
        self.s("POST", f"/element/{element}/value", {"text": text})

    def screenshot(self, path):
        path.write_bytes(base64.b64decode(self.s("GET", "/screenshot")))

    def end(self):
        if self.id:
            try:
                self.s("DELETE", "", timeout=20)
            except (WebDriverError, OSError):
                pass
            self.id = None


def wait_for(what, fn, timeout=60, interval=0.25):
    """Polls fn until it returns something truthy; raises naming `what` after `timeout`."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = fn()
        except WebDriverError as e:
            last = None
            error = e
        if last:
            return last
        time.sleep(interval)
    raise TimeoutError(f"{what} did not happen within {timeout}s")


def button_xpath(label):
    return f"//button[contains(normalize-space(.), '{label}')]"


class Tour:
    def __init__(self, wd, out):
        self.wd = wd
        self.out = out
        self.steps = []
        self.shots = []

    def record(self, name, ok, detail):
        self.steps.append({"name": name, "ok": ok, "detail": detail})
        print(f"tour: {'ok' if ok else 'FAIL'} {name}: {detail}", file=sys.stderr, flush=True)

    def shot(self, name):
        # Let the page finish painting what it just rendered.
        time.sleep(0.6)
        path = self.out / f"{len(self.shots) + 1:02d}-{name}.png"
        self.wd.screenshot(path)
        self.shots.append(str(path))

    def text(self, css):
        return self.wd.js("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", css) or ""

    def click_button(self, label, timeout=20):
        """Clicks the first enabled button whose text holds `label`."""
        def enabled():
            for el in self.wd.find("xpath", button_xpath(label)):
                if self.wd.s("GET", f"/element/{el}/enabled"):
                    return el
            return None
        self.wd.click(wait_for(f"an enabled button '{label}'", enabled, timeout))

    def notices(self, css):
        return " | ".join(t.strip() for t in self.wd.js(
            "return Array.from(document.querySelectorAll(arguments[0])).map(e => e.innerText);", css) if t.strip())

    def sign_in(self, email, password):
        field = wait_for("the sign-in form", lambda: self.wd.find("css selector", "input[type=email]"), 60)[0]
        self.shot("sign-in")
        self.wd.type(field, email)
        self.wd.type(self.wd.find("css selector", "input[type=password]")[0], password)
        self.click_button("登录")
        try:
            wait_for("the signed-in frame", lambda: self.wd.find("css selector", ".app-shell"), 30)
        except TimeoutError:
            self.shot("sign-in-failed")
            raise TimeoutError("sign-in failed: " + self.notices(".login-panel .notice, .login-panel [role=alert]"))
        plan = wait_for("the subscription overview",
                        lambda: (t := self.text(".subscription-overview h2")) and t != "正在读取套餐" and t, 30)
        self.record("sign in", True, f"signed in as {email}; plan {plan}")
        self.shot("home")

    def go(self, nav_label):
        self.click_button(nav_label)
        time.sleep(0.3)

    def connect_tun(self):
        self.go("首页")
        self.click_button("连接")

        def settled():
            state = self.wd.js("const e = document.querySelector('.connection-hero');"
                               "return e ? e.className : '';") or ""
            return ("state-connected_tun" in state or "state-error" in state) and state
        state = wait_for("the connection to settle", settled, 90)
        detail = self.notices(".connection-notices > *")
        ok = "state-connected_tun" in state
        self.record("connect (TUN)", ok, detail or state)
        self.shot("connected" if ok else "connect-failed")
        if not ok:
            return False
        self.click_button("测试连接")
        result = wait_for("the TUN test result",
                          lambda: next((n for n in self.wd.js(
                              "return Array.from(document.querySelectorAll('.connection-notices > *'))"
                              ".map(e => e.innerText);") if "连通性测试" in n), None), 30)
        self.record("test the connection", "失败" not in result, result.strip())
        self.shot("tested")
        return True

    def disconnect_tun(self):
        self.go("首页")
        self.click_button("断开连接")
        wait_for("the disconnection", lambda: "state-connected" not in (self.wd.js(
            "const e = document.querySelector('.connection-hero'); return e ? e.className : 'x';") or "x")
            and "state-disconnecting" not in (self.wd.js(
                "const e = document.querySelector('.connection-hero'); return e ? e.className : 'x';") or ""), 60)
        self.record("disconnect", True, self.text(".connection-hero h1").strip())
        self.shot("disconnected")

    def home_without_admin(self):
        warning = self.notices(".connection-notices > *")
        self.record("TUN refused without administrator rights", "管理员" in warning, warning or "no warning shown")

    def start_local_proxy(self):
        self.go("设置")
        self.click_button("启动本地代理")
        status = wait_for("the local proxy to start", lambda: (t := self.text(".local-proxy-panel .mode-summary strong"))
                          and t != "本地代理未启动" and t, 60)
        running = bool(self.wd.find("xpath", "//button[contains(., '停止代理') and not(@disabled)]"))
        self.record("connect (local proxy)", running,
                    status.strip() + ("" if running else " | " + self.notices(".local-proxy-panel .notice")))
        if not running:
            self.shot("local-proxy-failed")
            return False
        self.click_button("测试代理")
        result = wait_for("the local proxy test result",
                          lambda: (t := self.notices(".local-proxy-panel [class*=notice]")) and t, 30)
        self.record("test the local proxy", "失败" not in result, result)
        self.shot("local-proxy")
        return True

    def stop_local_proxy(self):
        self.go("设置")
        self.click_button("停止代理")
        wait_for("the local proxy to stop",
                 lambda: self.wd.find("xpath", "//button[contains(., '启动本地代理') and not(@disabled)]"), 30)
        self.record("disconnect", True, self.text(".local-proxy-panel .mode-summary strong").strip())
        self.shot("disconnected")

    def pages(self):
        self.go("首页")
        self.click_button("切换线路")
        nodes = wait_for("the node list", lambda: self.wd.js(
            "return Array.from(document.querySelectorAll('.node-list button .node-main')).map(e => e.innerText);"), 20)
        self.record("nodes page", len(nodes) > 0, f"{len(nodes)} nodes: " + "; ".join(n.split(chr(10))[0] for n in nodes))
        self.shot("nodes")
        for label, name, css in (("个人中心", "account", ".page-content"), ("商店", "store", ".page-content"),
                                 ("设置", "settings", ".page-content")):
            self.go(label)
            if name == "store":
                wait_for("the plans", lambda: "轻量版" in self.text(".page-content"), 20)
            self.record(f"{name} page", True, self.text(css).split("\n")[0].strip() or "shown")
            self.shot(name)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--email", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--mode", choices=["tun", "local"], required=True)
    args = ap.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdin=subprocess.DEVNULL)
    wd = Session(port)
    tour = Tour(wd, out)
    ok = False
    try:
        wait_for("WebKitWebDriver", lambda: wd.call("GET", "/status", timeout=5).get("ready"), 20)
        wd.start({"browserName": "zantrivola",
                  "webkitgtk:browserOptions": {"binary": args.app, "args": ["--automation"]}})
        tour.sign_in(args.email, args.password)
        if args.mode == "tun":
            if tour.connect_tun():
                tour.pages()
                tour.disconnect_tun()
        else:
            tour.home_without_admin()
            if tour.start_local_proxy():
                tour.pages()
                tour.stop_local_proxy()
        ok = all(s["ok"] for s in tour.steps)
    except (WebDriverError, TimeoutError, OSError) as e:
        tour.record("tour", False, str(e))
        try:
            tour.shot("where-it-stopped")
        except (WebDriverError, OSError):
            pass
    finally:
        wd.end()
        driver.terminate()
        try:
            driver.wait(10)
        except subprocess.TimeoutExpired:
            driver.kill()
        Path(args.results).write_text(json.dumps({"ok": ok, "steps": tour.steps, "screenshots": tour.shots},
                                                 ensure_ascii=False, indent=2))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
