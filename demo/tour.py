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
import shutil
import socket
import struct
import subprocess
import sys
import time
import zlib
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
        except socket.timeout:
            raise WebDriverError(f"{method} {path}: no answer within {timeout}s") from None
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


def window_png(window_name):
    """The named X window's pixels as PNG, read with xwd. WebKitGTK's WebDriver screenshot never
    answers for a view without accelerated compositing, which the app turns off."""
    for attempt in range(5):
        r = subprocess.run(["xwd", "-silent", "-name", window_name], capture_output=True, timeout=20)
        if r.returncode == 0 and len(r.stdout) > 100:
            break
        time.sleep(0.3)  # the window may be between two maps
    else:
        raise WebDriverError(f"xwd could not read the window: {r.stderr.decode(errors='replace').strip()}")
    xwd = r.stdout
    fields = struct.unpack(">25I", xwd[:100])
    header_size, fmt, depth, width, height = fields[0], fields[2], fields[3], fields[4], fields[5]
    byte_order, bpp, stride, ncolors = fields[7], fields[11], fields[12], fields[19]
    if fmt != 2 or bpp != 32 or depth not in (24, 32):
        raise WebDriverError(f"xwd gave an image this tour cannot read (format {fmt}, {bpp} bits)")
    data = xwd[header_size + 12 * ncolors:]
    rows = []
    for y in range(height):
        line = data[y * stride:y * stride + width * 4]
        # ZPixmap, 32 bits per pixel: BGRX in LSB-first order, XRGB in MSB-first.
        b, g, r = (line[0::4], line[1::4], line[2::4]) if byte_order == 0 else (line[3::4], line[2::4], line[1::4])
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = r, g, b
        rows.append(b"\0" + bytes(rgb))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


def wait_for(what, fn, timeout=60, interval=0.25):
    """Polls fn until it returns something truthy; raises naming `what` after `timeout`."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = fn()
        except (WebDriverError, OSError):
            # The driver still starting, or an element replaced while it was read: ask again.
            last = None
        if last:
            return last
        time.sleep(interval)
    raise TimeoutError(f"{what} did not happen within {timeout}s")


# Measures, in the page's own font, each character of `arguments[0]` and one unassigned code
# point, which every font draws as the missing-glyph box.
GLYPH_PROBE = """
const box = document.createElement('div');
box.style.cssText = 'position:absolute;left:-9999px;top:0;visibility:hidden;white-space:nowrap';
document.body.appendChild(box);
const width = (t) => {
  const s = document.createElement('span');
  s.textContent = t;
  box.appendChild(s);
  const w = s.getBoundingClientRect().width;
  s.remove();
  return w;
};
const result = {size: parseFloat(getComputedStyle(box).fontSize), missing: width('\\u0378'),
                chars: Array.from(arguments[0]).map((c) => [c, width(c)])};
box.remove();
return result;
"""
CJK_SAMPLE = "欢迎回来登录节点连接管理员核心文件"


def missing_cjk_glyphs(wd, sample=CJK_SAMPLE):
    """The characters of `sample` the page would draw as missing-glyph boxes: as wide as an
    unassigned code point, or narrower than the full width Chinese characters take. Empty when
    the page has a Chinese font."""
    m = wd.js(GLYPH_PROBE, sample)
    return [c for c, w in m["chars"] if abs(w - m["missing"]) < 0.01 or w < 0.9 * m["size"]]


def button_xpath(label):
    return f"//button[normalize-space(.)='{label}']"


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
        if shutil.which("xwd"):
            path.write_bytes(window_png("zantrivola VPN"))
        else:
            self.wd.screenshot(path)
        self.shots.append(str(path))

    def text(self, css):
        return self.wd.js("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", css) or ""

    def click_button(self, label, timeout=20):
        """Clicks the first enabled button whose whole text is `label`."""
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
        boxes = missing_cjk_glyphs(self.wd)
        self.record("Chinese glyphs", not boxes,
                    "the page's font draws Chinese" if not boxes else
                    "drawn as missing-glyph boxes (no Chinese font?): " + "".join(boxes))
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
        def test_notice():
            return next((n for n in self.wd.js(
                "return Array.from(document.querySelectorAll('.connection-notices > *'))"
                ".map(e => e.innerText);") if "连通性测试" in n), None)
        # Connecting already showed a test result; wait for the new one (its duration differs).
        before = test_notice()
        self.click_button("测试连接")
        try:
            result = wait_for("the TUN test result", lambda: (n := test_notice()) and n != before and n, 20)
        except TimeoutError:
            result = test_notice() or "no test result shown"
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

        def settled():
            if self.wd.find("xpath", "//button[normalize-space(.)='停止代理' and not(@disabled)]"):
                return "running"
            return self.notices(".local-proxy-panel .notice.is-danger")
        state = wait_for("the local proxy to start", settled, 60)
        running = state == "running"
        status = self.text(".local-proxy-panel .mode-summary strong").strip()
        self.record("connect (local proxy)", running, status if running else state)
        if not running:
            self.shot("local-proxy-failed")
            return False
        self.click_button("测试代理")
        result = wait_for("the local proxy test result",
                          lambda: next((n for n in self.wd.js(
                              "return Array.from(document.querySelectorAll('.local-proxy-panel .notice'))"
                              ".map(e => e.innerText);") if "本地代理测试" in n), None), 30)
        self.record("test the local proxy", "失败" not in result, result.strip())
        self.shot("local-proxy")
        return True

    def stop_local_proxy(self):
        self.go("设置")
        self.click_button("停止代理")
        wait_for("the local proxy to stop",
                 lambda: self.wd.find("xpath", "//button[normalize-space(.)='启动本地代理' and not(@disabled)]"), 30)
        self.record("disconnect", True, self.text(".local-proxy-panel .mode-summary strong").strip())
        self.shot("disconnected")

    def pages(self):
        self.go("首页")
        self.click_button("切换节点")
        nodes = wait_for("the node list", lambda: self.wd.js(
            "return Array.from(document.querySelectorAll('.node-list button .node-main')).map(e => e.innerText);"), 20)
        self.record("nodes page", len(nodes) > 0, f"{len(nodes)} nodes: " + "; ".join(n.split(chr(10))[0] for n in nodes))
        self.shot("nodes")
        self.go("个人中心")
        email = wait_for("the account page", lambda: self.text(".account-email").strip(), 20)
        self.record("account page", True, email)
        self.shot("account")
        self.go("商店")
        plans = wait_for("the store's plans", lambda: self.wd.js(
            "return Array.from(document.querySelectorAll('.plan-card h2')).map(e => e.innerText);"), 20)
        self.record("store page", True, f"{len(plans)} plans: " + ", ".join(p.strip() for p in plans))
        self.shot("store")
        self.go("设置")
        wait_for("the settings page", lambda: self.wd.find("css selector", ".local-proxy-panel"), 20)
        self.record("settings page", True, self.text(".local-proxy-panel .mode-summary strong").strip())
        self.shot("settings")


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
        # The pages are shown even after a failed connection: their screenshots help to see why.
        if args.mode == "tun":
            connected = tour.connect_tun()
            tour.pages()
            if connected:
                tour.disconnect_tun()
        else:
            tour.home_without_admin()
            connected = tour.start_local_proxy()
            tour.pages()
            if connected:
                tour.stop_local_proxy()
        ok = all(s["ok"] for s in tour.steps)
    except Exception as e:  # every failure still ends in a report
        tour.record("tour", False, f"{type(e).__name__}: {e}")
        try:
            tour.shot("where-it-stopped")
        except Exception:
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
