#!/usr/bin/env python3
"""The Debian package as an administrator gets it, on a throw-away machine (root only).

Installs the .deb with apt, checks the core's owner, mode and file capabilities and the polkit
rule, then has a user of the administrator group run the installed `zantrivola-cli batch` inside
a pair of network namespaces against panel-double and a Trojan server: sign in, Connect (TUN, no
password), the check site sees the proxy's address, Disconnect with the routing rules as before;
the client killed while TUN is up takes the core and its interface with it. A user outside the
group runs the local proxy through the plain core (a real request through it answers 204) and
gets the administrator sentence and no core for TUN. The polkit rule grants nothing to a remote
or inactive session; an override naming another owner or a wider mode gets no capabilities.
Purge leaves nothing. The app side gets a
0666 /dev/net/tun in its own mount namespace; the machine's own node, routes and DNS are never
touched. Exit status 0 when every check passed.
"""
import argparse
import grp
import hashlib
import json
import os
import pwd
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
import world  # noqa: E402
from world import run  # noqa: E402

CORE = "/usr/lib/zantrivola/core/sing-box"
PLAIN_CORE = "/usr/lib/zantrivola/core/sing-box-plain"
CLI = "/usr/bin/zantrivola-cli"
RULE = "/usr/share/polkit-1/rules.d/50-com.zantrivola.vpn.rules"
LOCAL_RULE = "/etc/polkit-1/rules.d/50-com.zantrivola.vpn.rules"
CLIENT_IP, SERVER_IP, SITE_IP = "10.225.0.1", "10.225.0.2", "10.226.0.1"
NET = world.Net(prefix="zvp-", client_ip=CLIENT_IP, server_ip=SERVER_IP, site_ip=SITE_IP,
                tls_name="pkg.zantrivola.test", ca_name="zantrivola package CA")
ADMIN, OTHER = "zvpkg-admin", "zvpkg-user"
EMAIL, GIB = "pkg-user@zantrivola.test", 1 << 30
# The Linux build's administrator sentence (appmeta/platform_texts.h).
NEED_ADMIN = "TUN 模式需要管理员权限，请使用管理员组（sudo）中的账户，或请管理员把你加入该组后重新登录；本地代理现在即可使用。"
RESOLVE_ACTIONS = ["org.freedesktop.resolve1.set-domains", "org.freedesktop.resolve1.set-default-route",
                   "org.freedesktop.resolve1.set-dns-servers", "org.freedesktop.resolve1.revert"]

failures = []


def log(text):
    print(f"package-test: {text}", flush=True)


def check(cond, text):
    log(("ok   " if cond else "FAIL ") + text)
    if not cond:
        failures.append(text)
    return cond


def host_network():
    """What the machine's own routes, rules and DNS look like; must never change."""
    out = [run(["ip", *a]) for a in (["rule"], ["-6", "rule"], ["route", "show", "table", "all"],
                                     ["-6", "route", "show", "table", "all"])]
    resolv = Path("/etc/resolv.conf")
    out.append(hashlib.sha256(resolv.read_bytes()).hexdigest() if resolv.exists() else "")
    return out


def apt(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    r = subprocess.run(["apt-get", "-o", "DPkg::Lock::Timeout=900", "-y", "-q", *args],
                       capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise world.WorldError(f"apt-get {' '.join(args)}: {r.stdout[-2000:]}{r.stderr[-2000:]}")


def check_installed_files():
    st = os.stat(CORE)
    check(st.st_uid == 0 and grp.getgrgid(st.st_gid).gr_name == "sudo" and (st.st_mode & 0o7777) == 0o750,
          f"{CORE} is root:sudo 0750 (is {pwd.getpwuid(st.st_uid).pw_name}:{grp.getgrgid(st.st_gid).gr_name} "
          f"{st.st_mode & 0o7777:o})")
    caps = run(["getcap", CORE]).split(" ", 1)[-1].strip()
    names, _, flags = caps.partition("=")
    # TUN needs these two; nothing the core runs listens below port 1024.
    check(set(names.split(",")) == {"cap_net_admin", "cap_net_raw"} and flags == "ep",
          f"getcap shows exactly cap_net_admin,cap_net_raw=ep (shows {caps!r})")
    check(not (st.st_mode & 0o6000), "the core is neither setuid nor setgid")
    plain = os.stat(PLAIN_CORE)
    check(plain.st_uid == 0 and plain.st_gid == 0 and (plain.st_mode & 0o7777) == 0o755,
          f"{PLAIN_CORE} is root:root 0755 (is {plain.st_uid}:{plain.st_gid} {plain.st_mode & 0o7777:o})")
    check(run(["getcap", PLAIN_CORE]).strip() == "", f"{PLAIN_CORE} carries no capabilities")
    same = hashlib.sha256(Path(PLAIN_CORE).read_bytes()).digest() == hashlib.sha256(Path(CORE).read_bytes()).digest()
    check(same, "the plain core is the same program as the TUN core")


def check_polkit_rule(path, group):
    """polkitd cannot run without a system bus here: its JavaScript rule runs in Node instead,
    with the objects polkit hands it."""
    script = """
const fs = require('fs');
const [file, group, actions] = [process.argv[1], process.argv[2], JSON.parse(process.argv[3])];
const rules = [];
const polkit = {Result: {YES: 'yes', NO: 'no', AUTH_ADMIN: 'auth_admin', NOT_HANDLED: undefined},
                addRule: (f) => rules.push(f)};
new Function('polkit', fs.readFileSync(file, 'utf8'))(polkit);
const subject = (groups, local = true, active = true) =>
  ({user: 'u', local, active, isInGroup: (g) => groups.includes(g)});
const ask = (id, groups, local, active) =>
  rules.map((r) => r({id}, subject(groups, local, active))).find((v) => v !== undefined);
const out = {rules: rules.length, member: {}, outsider: {}, remote: {}, inactive: {}, other: {}};
for (const a of actions) {
  out.member[a] = ask(a, [group]);
  out.outsider[a] = ask(a, ['users']);
  out.remote[a] = ask(a, [group], false, true);
  out.inactive[a] = ask(a, [group], true, false);
}
for (const a of ['org.freedesktop.resolve1.set-dnssec', 'org.freedesktop.resolve1.register-service',
                 'org.freedesktop.login1.reboot', 'org.freedesktop.NetworkManager.settings.modify.system']) {
  out.other[a] = ask(a, [group]);
}
console.log(JSON.stringify(out));
"""
    r = subprocess.run(["node", "-e", script, path, group, json.dumps(RESOLVE_ACTIONS)],
                       capture_output=True, text=True)
    if not check(r.returncode == 0, f"{path} parses and runs ({r.stderr.strip()[:300]})"):
        return
    out = json.loads(r.stdout)
    check(out["rules"] == 1 and all(v == "yes" for v in out["member"].values()),
          f"members of {group} may make the four resolver changes without a prompt: {out['member']}")
    check(not any(out["outsider"].values()), f"users outside {group} get no decision: {out['outsider']}")
    check(not any(out["remote"].values()), f"a remote session of a member gets no decision: {out['remote']}")
    check(not any(out["inactive"].values()), f"an inactive session of a member gets no decision: {out['inactive']}")
    check(not any(out["other"].values()), f"no other action is granted: {out['other']}")


class World(world.World):
    def __init__(self, folder):
        super().__init__(folder, NET, namespaced=True)
        for sub in ("logs", "tls", "servers", "users"):
            (folder / sub).mkdir(parents=True, exist_ok=True)

    def start(self, panel_bin):
        self.make_tls()
        self.make_namespaces()
        self.start_check_site()
        self.password = secrets.token_hex(12)
        core = self.start_core_server(CORE, {
            "log": {"level": "warn"},
            "inbounds": [{"type": "trojan", "tag": "trojan", "listen": SERVER_IP, "listen_port": 8443,
                          "users": [{"name": "pkg", "password": self.password}], "tls": self.server_tls()}],
            # From the veth address: the site tells the proxy's requests from the client's.
            "outbounds": [{"type": "direct", "tag": "direct", "inet4_bind_address": SERVER_IP}]})
        self.wait_listening("core-server", core, 8443)
        self.user_password = "pkg-" + secrets.token_hex(6)
        link = f"trojan://{self.password}@{SERVER_IP}:8443?security=tls&sni={NET.tls_name}&type=tcp#pkg"
        scenario = {"users": [{
            "email": EMAIL, "password": self.user_password, "token": secrets.token_hex(16),
            "subscription": {"email": EMAIL, "plan_id": 1, "plan": {"id": 1, "name": "标准版"},
                             "u": GIB, "d": GIB, "transfer_enable": 100 * GIB,
                             "expired_at": int(time.time()) + 30 * 86400, "reset_day": 1},
            "content": [link], "contentEncoding": "base64"}], "plans": []}
        _, port = self.start_panel_double(panel_bin, json.dumps(scenario), 9443)
        self.panel_url = f"https://{SERVER_IP}:{port}"
        # A 0666 TUN node for the app's own mount namespace (CI machines have 0600 and no udev).
        self.tun_node = self.dir / "tun"
        run(["mknod", "-m", "0666", self.tun_node, "c", "10", "200"])
        os.chmod(self.tun_node, 0o666)

    def user_env(self, user):
        home = self.dir / "users" / user
        home.mkdir(mode=0o700, exist_ok=True)
        pw = pwd.getpwnam(user)
        os.chown(home, pw.pw_uid, pw.pw_gid)
        site = f"http://{SITE_IP}:{self.site_port}"
        ca = str(self.dir / "tls" / "ca.pem")
        return {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": str(home),
                "XDG_CONFIG_HOME": str(home / ".config"), "XDG_RUNTIME_DIR": str(home),
                "DBUS_SESSION_BUS_ADDRESS": f"unix:path={home}/no-bus",
                "ZANTRIVOLA_API_BASE_URL": self.panel_url, "ZANTRIVOLA_CONNECTIVITY_URL": site + "/generate_204",
                "ZANTRIVOLA_TEST_PAGE_URL": site + "/", "ZANTRIVOLA_WEBSITE_URL": site + "/",
                "ZANTRIVOLA_CA_FILE": ca, "SSL_CERT_FILE": ca}

    def as_user(self, user, argv):
        """argv as `user` with the user's groups and no inherited capabilities, inside the client
        namespace and a private mount namespace whose /dev/net/tun is the 0666 node."""
        inner = 'mount --bind "$0" /dev/net/tun && exec setpriv --reuid="$1" --regid="$1" --init-groups -- "${@:2}"'
        return ["ip", "netns", "exec", self.client_ns, "unshare", "--mount", "--propagation", "private",
                "bash", "-c", inner, str(self.tun_node), user, *argv]

    def batch(self, user, calls):
        text = "".join(json.dumps(c, ensure_ascii=False) + "\n" for c in calls)
        r = subprocess.run(self.as_user(user, [CLI, "batch"]), input=text, capture_output=True, text=True,
                           env=self.user_env(user), timeout=120)
        answers = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
        if len(answers) != len(calls):
            raise world.WorldError(f"batch as {user}: status {r.returncode}: {r.stdout}{r.stderr}")
        return answers

    def client_net(self):
        # IPv4 routes only: IPv6 link-local addresses come and go by themselves.
        c = ["ip", "-n", self.client_ns]
        return [run([*c, *a]) for a in (["rule"], ["-6", "rule"], ["-4", "route", "show", "table", "all"])]

    def tun_links(self):
        return run(["ip", "-n", self.client_ns, "-o", "link", "show", "type", "tun"]).strip()

    def cores_of(self, user):
        uid = pwd.getpwnam(user).pw_uid
        out = []
        for d in Path("/proc").iterdir():
            try:
                if d.name.isdigit() and d.stat().st_uid == uid and \
                        (d / "comm").read_text().strip() in ("sing-box", "sing-box-plain"):
                    out.append(int(d.name))
            except OSError:
                pass
        return out


def same_net(now, before, what):
    """Checks the namespace's rules and routes against `before`, naming what differs."""
    lines = lambda v: set("\n".join(v).splitlines())
    extra, missing = sorted(lines(now) - lines(before)), sorted(lines(before) - lines(now))
    return check(now == before, f"{what} (new: {extra}; gone: {missing})")


def connect_and_disconnect(w):
    before = w.client_net()
    a = w.batch(ADMIN, [["Login", EMAIL, w.user_password], ["GetHomeSnapshot"]])
    check(a[0]["ok"], f"the administrator signs in ({a[0]})")
    node = a[1]["result"]["subscribe"]["nodes"][0]["id"]
    b = w.batch(ADMIN, [["Connect", node], ["TestTunConnectivity"], ["Disconnect"]])
    check(b[0]["ok"] and b[0]["result"]["state"] == "connected_tun",
          f"Connect starts TUN for the administrator, no password asked ({json.dumps(b[0], ensure_ascii=False)[:300]})")
    check(b[1].get("result", {}).get("success") is True, f"the TUN test succeeds ({b[1]})")
    check(b[2]["ok"] and b[2]["result"]["state"] == "disconnected", f"Disconnect ({b[2]})")
    check(not w.cores_of(ADMIN), "no core runs after Disconnect")
    same_net(w.client_net(), before, "ip rule, ip -6 rule and the routes are as before Connect")
    return node, before


def killed_client(w, node, before):
    """The client dies while TUN is up: its guard ends the core, which removes its rules."""
    p = subprocess.Popen(w.as_user(ADMIN, [CLI, "connect", node]), env=w.user_env(ADMIN),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        w.wait_until("TUN up", lambda: p.poll() is None and w.tun_links() and w.cores_of(ADMIN), 30)
        # The connection's own test may run before the core's routing rules are in place (then
        # it reaches the site directly): ask again once they are.
        w.wait_until("the core's rules", lambda: "9000:" in w.client_net()[0], 10)
        seen = len(w.check_site_requests())
        site = f"http://{SITE_IP}:{w.site_port}/generate_204"
        r = subprocess.run(w.as_user(ADMIN, ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", site]),
                           capture_output=True, text=True, env=w.user_env(ADMIN), timeout=30)
        remotes = [q.get("remote", "") for q in w.check_site_requests()[seen:]]
        check(r.stdout == "204" and remotes and all(q == SERVER_IP for q in remotes),
              f"through TUN the check site sees the proxy's address, not the client's ({r.stdout} from {remotes})")
        cores = w.cores_of(ADMIN)
        p.send_signal(signal.SIGKILL)
        p.wait(5)
        t0 = time.monotonic()
        while (w.cores_of(ADMIN) or w.tun_links()) and time.monotonic() - t0 < 3:
            time.sleep(0.02)
        gone = time.monotonic() - t0
        check(not w.cores_of(ADMIN) and not w.tun_links() and gone <= 1.0,
              f"after SIGKILL of the client the core {cores} and its TUN device are gone in {gone * 1000:.0f} ms")
        same_net(w.client_net(), before, "after the killed client the rules and routes are as before Connect")
    finally:
        if p.poll() is None:
            p.kill()


def killed_core_and_recovery(w, node, before):
    """A core killed outright cannot clean up; the recovery removes what it left, through the
    core's rights (the client has none)."""
    p = subprocess.Popen(w.as_user(ADMIN, [CLI, "connect", node]), env=w.user_env(ADMIN),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        w.wait_until("TUN up", lambda: p.poll() is None and w.tun_links() and w.cores_of(ADMIN), 30)
        time.sleep(0.5)
        # The client would start a core that ends by itself again: held stopped, it cannot see
        # the end, and is then killed outright too (its guard finds the core already gone).
        os.kill(p.pid, signal.SIGSTOP)
        for pid in w.cores_of(ADMIN):
            os.kill(pid, signal.SIGKILL)
        w.wait_until("the core gone", lambda: not w.cores_of(ADMIN), 10)
        p.kill()
        p.wait(10)
        left = w.client_net()
        check(left != before and "unreachable" in left[1],
              "a killed core leaves its rules, strict_route's IPv6 'unreachable' among them")
        a = w.batch(ADMIN, [["RecoverNetwork"]])
        check(a[0]["ok"] and a[0]["result"]["success"], f"RecoverNetwork succeeds ({a[0]})")
        same_net(w.client_net(), before, "after the recovery the rules and routes are as before Connect")
        check(not w.cores_of(ADMIN) and not w.tun_links(), "the recovery leaves no core and no interface")
    finally:
        if p.poll() is None:
            p.kill()


def outsider(w, node):
    """A user outside the group: the local proxy works (through the plain core: the TUN core is
    not theirs to run), TUN is refused with the one sentence."""
    seen = len(w.check_site_requests())
    a = w.batch(OTHER, [["Login", EMAIL, w.user_password], ["StartLocalProxy", node], ["TestLocalProxy"],
                        ["StopLocalProxy"], ["Connect", node], ["TunEnvironmentStatus"]])
    check(a[1]["ok"] and a[1]["result"]["running"] is True,
          f"outside the group StartLocalProxy starts the local proxy ({json.dumps(a[1], ensure_ascii=False)[:300]})")
    result = a[2].get("result", {})
    remotes = [q.get("remote", "") for q in w.check_site_requests()[seen:]]
    check(result.get("success") is True and result.get("statusCode") == 204 and remotes
          and all(q == SERVER_IP for q in remotes),
          f"TestLocalProxy answers 204 through the proxy's server ({a[2]}, site saw {remotes})")
    check(a[3]["ok"] and a[3]["result"]["running"] is False, f"StopLocalProxy ({a[3]})")
    check(a[4] == {"ok": False, "error": NEED_ADMIN}, f"outside the group Connect answers the Linux sentence ({a[4]})")
    check(a[5]["result"]["isAdmin"] is False, "outside the group isAdmin is false")
    check(not w.cores_of(OTHER), "outside the group no core is left running")


def other_group():
    """An administrator names another group with dpkg-statoverride; the rule follows it."""
    run(["groupadd", "-f", "zvpkg-admins"])
    run(["dpkg-statoverride", "--update", "--add", "root", "zvpkg-admins", "0750", CORE])
    try:
        run(["dpkg-reconfigure", "-fnoninteractive", "zantrivola"])
        st = os.stat(CORE)
        check(grp.getgrgid(st.st_gid).gr_name == "zvpkg-admins" and "cap_net_admin" in run(["getcap", CORE]),
              "after dpkg-statoverride and dpkg-reconfigure the core belongs to the named group, capabilities kept")
        check(Path(LOCAL_RULE).exists(), f"{LOCAL_RULE} grants the named group")
        if Path(LOCAL_RULE).exists():
            check_polkit_rule(LOCAL_RULE, "zvpkg-admins")
    finally:
        run(["dpkg-statoverride", "--remove", CORE])
        run(["dpkg-reconfigure", "-fnoninteractive", "zantrivola"])
        run(["groupdel", "zvpkg-admins"])
    check(not Path(LOCAL_RULE).exists(), "back to sudo, the written rule is gone")
    # Capabilities only on a core root owns that others may neither run nor change.
    for owner, mode in (("nobody", "0750"), ("root", "0755"), ("root", "0770")):
        run(["dpkg-statoverride", "--update", "--add", owner, "sudo", mode, CORE])
        try:
            r = subprocess.run(["dpkg-reconfigure", "-fnoninteractive", "zantrivola"], capture_output=True, text=True)
            check(r.returncode == 0 and run(["getcap", CORE]).strip() == "" and "no capabilities set" in r.stderr,
                  f"an override {owner} {mode} leaves the core without capabilities, and says so ({r.stderr.strip()[:200]})")
        finally:
            run(["dpkg-statoverride", "--remove", CORE])
    run(["dpkg-reconfigure", "-fnoninteractive", "zantrivola"])
    st = os.stat(CORE)
    check(st.st_uid == 0 and (st.st_mode & 0o7777) == 0o750 and "cap_net_admin" in run(["getcap", CORE]),
          "without the override the core is root's, 0750, with its capabilities again")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--deb", required=True)
    ap.add_argument("--panel", required=True, help="panel-double")
    args = ap.parse_args()
    if reason := world.netns_unavailable_reason("the package test installs packages: it needs root"):
        log(f"skipped: {reason}")
        return 77
    host_before = host_network()
    tun_before = os.stat("/dev/net/tun")
    users = []
    with tempfile.TemporaryDirectory(prefix="zantrivola-pkg-") as tmp:
        root = Path(tmp)
        os.chmod(root, 0o755)
        w = World(root)
        try:
            apt("install", str(Path(args.deb).resolve()))
            check_installed_files()
            check_polkit_rule(RULE, "sudo")
            for user, groups in ((ADMIN, ["-G", "sudo"]), (OTHER, [])):
                subprocess.run(["userdel", user], capture_output=True)
                run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", *groups, user])
                users.append(user)
            w.start(args.panel)
            node, before = connect_and_disconnect(w)
            killed_client(w, node, before)
            killed_core_and_recovery(w, node, before)
            outsider(w, node)
            other_group()
        except (world.WorldError, subprocess.SubprocessError, OSError, KeyError, ValueError) as e:
            check(False, f"{type(e).__name__}: {e}")
            for name in ("panel-double", "core-server", "check-site"):
                if tail := w.log_tail(name, 1500):
                    log(f"--- {name} ---\n{tail}")
        finally:
            w.stop_procs()
            w.remove_namespaces()
            for user in users:
                subprocess.run(["userdel", user], capture_output=True)
            try:
                apt("purge", "zantrivola")
            except world.WorldError as e:
                check(False, str(e))
    left = [p for p in ("/usr/lib/zantrivola", "/usr/bin/zantrivola", "/usr/bin/zantrivola-cli", RULE, LOCAL_RULE)
            if os.path.lexists(p)]
    check(not left, f"purge leaves no file ({left})")
    check(subprocess.run(["dpkg", "-s", "zantrivola"], capture_output=True).returncode != 0,
          "purge leaves no package record")
    check(host_network() == host_before, "the machine's own rules, routes and DNS were never touched")
    tun_after = os.stat("/dev/net/tun")
    check((tun_after.st_mode, tun_after.st_uid) == (tun_before.st_mode, tun_before.st_uid),
          "the machine's /dev/net/tun is unchanged")
    log("PASS" if not failures else f"FAIL: {len(failures)} check(s) failed")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
