#!/usr/bin/env python3
"""zantrivola-cli.exe under Wine against real servers on the Linux side: panel-double over
HTTPS (TLS 1.2: Wine's Schannel has no 1.3) with a test CA given as ZANTRIVOLA_CA_FILE,
Debian's trojan as the node, the check site, and the real sing-box.exe as the core.

    wine_cli_test.py --stage DIR --linux-cli PATH --panel PATH --work DIR

DIR holds zantrivola-cli.exe with core\\sing-box.exe beside it, as the program ships. Wine's
prefix, server and display come from the environment (scripts/test-windows). Ends with the
line "N passed, N failed".
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "demo"))
import world  # noqa: E402  the demo's servers, reused

EMAIL, PASSWORD = "wine@zantrivola.test", "wine-pass"
TROJAN_PASSWORD = "wine-trojan-secret"
PANEL_WAIT = 15  # the panel client's overall time-out, in seconds


def scenario(trojan_port, faults=None):
    # The core checks the node's certificate against the system store, which in the Wine prefix
    # holds only the Linux side's public roots; the test CA is not among them.
    link = f"trojan://{TROJAN_PASSWORD}@127.0.0.1:{trojan_port}?sni=zantrivola.test&allowInsecure=1#Wine%20Node"
    doc = {
        "users": [{"email": EMAIL, "password": PASSWORD, "token": "T-wine", "loginShape": "token",
                   "subscription": {"plan": {"name": "标准"}, "u": 1024, "d": 2048,
                                    "transfer_enable": 107374182400, "expired_at": 1893456000, "reset_day": 1},
                   "content": [link], "contentEncoding": "base64", "subscribeToken": "s-wine"}],
        "plans": [{"id": 1, "name": "标准版", "month_price": 1500, "transfer_enable": 100},
                  {"id": 2, "name": "高级版", "quarter_price": 4000, "transfer_enable": 300}],
        "plansShape": "list",
    }
    if faults:
        doc["faults"] = faults
    return json.dumps(doc, ensure_ascii=False), link


class Rig:
    def __init__(self, args):
        self.args = args
        self.work = Path(args.work)
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)
        net = world.Net(prefix="zwine-", client_ip="127.0.0.1", server_ip="127.0.0.1", site_ip="127.0.0.1",
                        tls_name="zantrivola.test", ca_name="zantrivola wine test CA")
        self.w = world.World(self.work, net, namespaced=False)
        self.w.make_tls()
        self.ca = self.work / "tls" / "ca.pem"
        self.w.start_check_site()
        self.trojan_port = world.free_port()
        self.w.wait_listening("trojan-gfw", self.w.start_trojan_gfw(self.trojan_port, TROJAN_PASSWORD),
                              self.trojan_port)
        text, self.link = scenario(self.trojan_port)
        _, port = self.w.start_panel_double(args.panel, text, 0)
        self.panel_url = f"https://127.0.0.1:{port}"
        self.stage = Path(args.stage)
        self.exe = self.stage / "zantrivola-cli.exe"
        self.prefix = Path(os.environ["WINEPREFIX"])

    def stop(self):
        self.w.stop()

    def env(self, panel_url=None, ca=None):
        e = dict(os.environ)
        e.update({"ZANTRIVOLA_API_BASE_URL": panel_url or self.panel_url,
                  "ZANTRIVOLA_CA_FILE": str(ca or self.ca),
                  "ZANTRIVOLA_CONNECTIVITY_URL": f"http://127.0.0.1:{self.w.site_port}/generate_204"})
        return e

    def linux_env(self, **kw):
        e = self.env(**kw)
        home = self.work / "linux-home"
        shutil.rmtree(home, ignore_errors=True)
        (home / ".config").mkdir(parents=True)
        e.update({"HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
                  "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + str(self.work / "no-bus")})
        return e

    def windows_data(self):
        """The program's folder in the prefix's roaming application data, emptied."""
        users = self.prefix / "drive_c" / "users"
        for user in users.iterdir() if users.exists() else []:
            shutil.rmtree(user / "AppData" / "Roaming" / "zantrivola", ignore_errors=True)

    def batch(self, argv, calls, env, timeout=120):
        text = "".join(json.dumps(c, ensure_ascii=False) + "\n" for c in calls)
        # Wine's output goes to files, never to a pipe its helpers could keep open.
        out, err = self.work / "batch.out", self.work / "batch.err"
        with open(out, "wb") as o, open(err, "wb") as e:
            p = subprocess.run(argv + ["batch"], input=text.encode(), stdout=o, stderr=e, env=env, timeout=timeout)
        lines = [json.loads(line) for line in out.read_text(encoding="utf-8").splitlines() if line.strip()]
        assert p.returncode == 0, f"batch exited {p.returncode}: {err.read_text(errors='replace')}"
        assert len(lines) == len(calls), f"{len(lines)} answers to {len(calls)} calls:\n{out.read_text()}"
        return lines

    def win_batch(self, calls, **kw):
        return self.batch([self.args.wine, str(self.exe)], calls, self.env(**kw))

    def win_session(self, **kw):
        """A batch fed one call at a time, for waiting on the Linux side between calls."""
        return Session(self, [self.args.wine, str(self.exe), "batch"], self.env(**kw))

    def linux_batch(self, calls, **kw):
        return self.batch([self.args.linux_cli], calls, self.linux_env(**kw))

    def node_id(self):
        r = subprocess.run([self.args.linux_cli, "nodes"], input=self.link + "\n", capture_output=True, text=True,
                           check=True)
        return json.loads(r.stdout)[0]["id"]

    def core_pids(self):
        """Processes of sing-box.exe in this prefix, seen from the Linux side."""
        pids = []
        for proc in Path("/proc").iterdir():
            if not proc.name.isdigit():
                continue
            try:
                cmd = (proc / "cmdline").read_bytes().split(b"\0")
                env = (proc / "environ").read_bytes()
            except OSError:
                continue
            if any(part.lower().endswith(b"sing-box.exe") for part in cmd[:1]) and \
                    f"WINEPREFIX={self.prefix}".encode() in env.split(b"\0"):
                pids.append(int(proc.name))
        return pids


class Session:
    def __init__(self, rig, argv, env):
        self.out_path = rig.work / "session.out"
        self.out = open(self.out_path, "wb")
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=self.out, stderr=subprocess.STDOUT, env=env)
        self.answers = 0

    def call(self, *call, timeout=60):
        self.p.stdin.write((json.dumps(list(call), ensure_ascii=False) + "\n").encode())
        self.p.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            lines = [ln for ln in self.out_path.read_text(encoding="utf-8", errors="replace").splitlines()
                     if ln.startswith("{")]
            if len(lines) > self.answers:
                self.answers += 1
                return json.loads(lines[self.answers - 1])
            assert self.p.poll() is None, f"batch ended: {self.out_path.read_text(errors='replace')}"
            assert time.monotonic() < deadline, f"no answer to {call[0]}"
            time.sleep(0.05)

    def close(self):
        self.p.stdin.close()
        self.p.wait(60)
        self.out.close()
        return self.p.returncode


def wait_listening(port, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        assert time.monotonic() < deadline, f"nothing listens on {port}"
        time.sleep(0.1)


def normalise(answer):
    """Drops what differs between any two runs: times of day."""
    if isinstance(answer, dict):
        return {k: ("<time>" if k in ("savedAt", "startedAt", "checkedAt") else normalise(v)) for k, v in answer.items()}
    if isinstance(answer, list):
        return [normalise(v) for v in answer]
    return answer


ACCOUNT_CALLS = [["Login", EMAIL, PASSWORD], ["CurrentSession"], ["GetHomeSnapshot"], ["GetStorePlans"],
                 ["GetProxyMode"], ["SetProxyMode", "global"], ["GetProxyMode"], ["Login", EMAIL, "wrong"],
                 ["Logout"], ["CurrentSession"], ["GetHomeSnapshot"]]


def test_account_calls_answer_as_on_linux(rig):
    rig.windows_data()
    win = rig.win_batch(ACCOUNT_CALLS)
    lin = rig.linux_batch(ACCOUNT_CALLS)
    assert win[0]["ok"] is True, win[0]
    assert win[7]["ok"] is False and win[7]["error"].endswith("邮箱或密码错误"), win[7]
    for call, w, l in zip(ACCOUNT_CALLS, win, lin):
        assert normalise(w) == normalise(l), f"{call[0]}:\n windows {w}\n linux   {l}"


def test_certificate_of_another_ca_is_refused(rig):
    rig.windows_data()
    other = rig.work / "other-ca"
    other.mkdir(exist_ok=True)
    world.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", other / "ca.key", "-out", other / "ca.pem", "-days", "2", "-subj", "/CN=another CA",
               "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    [login, session] = rig.win_batch([["Login", EMAIL, PASSWORD], ["CurrentSession"]], ca=other / "ca.pem")
    assert login["ok"] is False, login
    # Refused by the TLS layer for the certificate (the same batch with the panel's own CA signs
    # in: test_account_calls_answer_as_on_linux): a transport failure, not the panel's answer,
    # naming the certificate's trust (curl's chain check, or Schannel's own code for it) and not
    # a CA file that could not be read.
    error = login["error"]
    assert error.startswith("POST /api/v1/passport/auth/login failed: network error: "), login
    assert any(word in error.lower() for word in ("certificate", "证书", "untrusted", "cert_trust_")), login
    assert "ca file" not in error.lower() and "blob" not in error.lower(), login
    assert session["ok"] is True and not session["result"].get("loggedIn"), session


def test_panel_that_never_answers_is_cut_at_15_s(rig):
    rig.windows_data()
    text, _ = scenario(rig.trojan_port, {"/api/v1/passport/auth/login": {"hang": True}})
    p, port = rig.w.start_panel_double(rig.args.panel, text, 0)
    try:
        start = time.monotonic()
        [login] = rig.win_batch([["Login", EMAIL, PASSWORD]], panel_url=f"https://127.0.0.1:{port}")
        took = time.monotonic() - start
    finally:
        rig.w.stop_proc(p)
    assert login["ok"] is False, login
    # Wine's start-up is part of the time measured; the cut itself is the client's 15 s.
    assert PANEL_WAIT - 0.5 <= took <= PANEL_WAIT + 15, f"took {took:.1f} s: {login}"


def test_local_proxy_through_the_real_core(rig):
    rig.windows_data()
    node = rig.node_id()
    seen_before = len(rig.w.check_site_requests())
    s = rig.win_session()
    try:
        login = s.call("Login", EMAIL, PASSWORD)
        assert login["ok"], login
        start = s.call("StartLocalProxy", node)
        assert start["ok"] and start["result"]["running"] is True, start
        assert start["result"]["node"]["id"] == node, start
        assert rig.core_pids(), "no sing-box.exe runs"
        # Under Wine the core takes over a second to open its inbounds, longer than the
        # start's verdict waits; the page's test button comes later too.
        wait_listening(2081)
        test = s.call("TestLocalProxy")
        assert test["ok"] and test["result"]["success"] is True and test["result"]["statusCode"] == 204, test
        stop = s.call("StopLocalProxy")
        after = s.call("LocalProxyStatus")
        assert stop["ok"] and after["result"]["running"] is False, (stop, after)
        # The batch still runs: the stop itself ended the core (the Linux side sees the end of
        # a Wine process a moment after Windows does).
        deadline = time.monotonic() + 3
        while rig.core_pids():
            assert time.monotonic() < deadline, f"sing-box.exe still runs: {rig.core_pids()}"
            time.sleep(0.05)
    finally:
        assert s.close() == 0
    assert len(rig.w.check_site_requests()) > seen_before, "the check site saw no request through the node"


def test_killing_the_cli_kills_the_core(rig):
    rig.windows_data()
    rig.win_batch([["Login", EMAIL, PASSWORD]])
    out = open(rig.work / "foreground.out", "wb")
    cli = subprocess.Popen([rig.args.wine, str(rig.exe), "local-proxy", rig.node_id()], stdin=subprocess.DEVNULL,
                           stdout=out, stderr=subprocess.STDOUT, env=rig.env())
    try:
        deadline = time.monotonic() + 60
        while not rig.core_pids():
            assert cli.poll() is None, f"the CLI ended: {(rig.work / 'foreground.out').read_text(errors='replace')}"
            assert time.monotonic() < deadline, "the core never started"
            time.sleep(0.2)
        # Ended the hard way: no handler runs, only the job object stands between the core
        # and an orphaned life.
        windows_pids = [pid for pid in pids_of("zantrivola-cli.exe", rig.prefix)]
        assert windows_pids, "no zantrivola-cli.exe process seen"
        for pid in windows_pids:
            os.kill(pid, signal.SIGKILL)
        cli.wait(30)
        deadline = time.monotonic() + 20
        while rig.core_pids():
            assert time.monotonic() < deadline, f"sing-box.exe outlived the CLI: {rig.core_pids()}"
            time.sleep(0.2)
    finally:
        if cli.poll() is None:
            cli.kill()
            cli.wait()
        out.close()
        for pid in rig.core_pids():
            os.kill(pid, signal.SIGKILL)


def pids_of(exe_name, prefix):
    found = []
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            cmd = (proc / "cmdline").read_bytes().split(b"\0")
            env = (proc / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if cmd and cmd[0].lower().endswith(exe_name.encode()) and f"WINEPREFIX={prefix}".encode() in env:
            found.append(int(proc.name))
    return found


TESTS = [test_account_calls_answer_as_on_linux, test_certificate_of_another_ca_is_refused,
         test_panel_that_never_answers_is_cut_at_15_s, test_local_proxy_through_the_real_core,
         test_killing_the_cli_kills_the_core]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stage", required=True)
    ap.add_argument("--linux-cli", required=True)
    ap.add_argument("--panel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--wine", default="/usr/lib/wine/wine64")
    ap.add_argument("-k", default="", help="run only tests whose name contains this")
    args = ap.parse_args()
    rig = Rig(args)
    passed = failed = 0
    try:
        for test in TESTS:
            if args.k not in test.__name__:
                continue
            start = time.monotonic()
            try:
                test(rig)
                passed += 1
                print(f"PASS {test.__name__} ({time.monotonic() - start:.1f} s)", flush=True)
            except Exception:  # noqa: BLE001  every failure is reported, then the next test runs
                failed += 1
                print(f"FAIL {test.__name__} ({time.monotonic() - start:.1f} s)\n{traceback.format_exc()}", flush=True)
    finally:
        rig.stop()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
