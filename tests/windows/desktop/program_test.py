#!/usr/bin/env python3
"""zantrivola.exe and its packages under Wine and Xvfb (scripts/test-windows).

    program_test.py --packages DIR --zdialog EXE --work DIR [--wine WINE]

1. No WebView2 runtime runs under Wine: the program asks whether to install it (a screenshot
   of the question is kept), a second launch meanwhile hands over to the first and ends with
   status 0, the answer "no" ends the program with status 1 and its one sentence, and no
   process of it is left. Started at login (--hidden) it asks nothing until a launch wants the
   window; a "no" then leaves it running in the tray, and the next launch asks again.
2. The zip holds exactly the portable folder, the licence files of the Linux package among it;
   the installer installs silently under Program Files only (a folder given with /D is
   ignored: files, licences, Start-menu entry, uninstall key), the installed zantrivola-cli.exe
   answers, and the uninstaller removes everything.
Wine's prefix and display come from the environment. Ends with "N passed, N failed".
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import traceback
import zipfile
from pathlib import Path

NAME = "zantrivola-windows-beta-v0.1.0"
TITLE = "zantrivola VPN"
DECLINED = "未安装 Microsoft Edge WebView2 运行时，zantrivola VPN 无法启动。"
REPO = Path(__file__).resolve().parents[3]
# The licence record and notices are the Linux package's own files; the licence texts are the
# ones the record names by their Debian path.
LICENSES = {"licenses/COPYRIGHT.txt": REPO / "packaging/debian/copyright",
            "licenses/THIRD-PARTY-NOTICES.txt": REPO / "packaging/licenses/THIRD-PARTY-NOTICES.txt",
            **{f"licenses/{n}.txt": Path("/usr/share/common-licenses") / n
               for n in ("GPL-3", "Apache-2.0", "MPL-2.0", "CC0-1.0")}}
PORTABLE = {"zantrivola.exe", "zantrivola-cli.exe", "WebView2Loader.dll", "WebView2Loader-LICENSE.txt",
            "core/sing-box.exe", *LICENSES}
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\zantrivola VPN"


def prefix_processes(needle):
    """Processes of this Wine prefix whose command line mentions `needle`."""
    prefix = os.environ["WINEPREFIX"].encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmd = Path(f"/proc/{pid}/cmdline").read_bytes()
            env = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if needle.encode() in cmd and b"WINEPREFIX=" + prefix in env:
            found.append(int(pid))
    return found


class Test:
    def __init__(self, args):
        self.args = args
        self.work = Path(args.work)
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)
        self.drive_c = Path(os.environ["WINEPREFIX"]) / "drive_c"

    def wine(self, *argv, timeout=60, log=None):
        # Wine's output always goes to files: its helpers would hold a pipe open.
        log = log or self.work / "wine.log"
        with open(log, "ab") as out:
            return subprocess.run([self.args.wine, *map(str, argv)], stdout=out, stderr=out,
                                  stdin=subprocess.DEVNULL, timeout=timeout).returncode

    def test_no_runtime_question(self):
        portable = Path(self.args.packages) / NAME
        err = self.work / "first.stderr"
        # A Chinese locale, as the program's users have: Wine then draws the question with a CJK font.
        env = dict(os.environ, LANG="zh_CN.UTF-8", LC_ALL="zh_CN.UTF-8")
        with open(err, "wb") as e:
            first = subprocess.Popen([self.args.wine, str(portable / "zantrivola.exe")], stdout=e, stderr=e,
                                     stdin=subprocess.DEVNULL, cwd=portable, env=env)
        try:
            started = time.monotonic()
            assert self.wine(self.args.zdialog, "wait", TITLE, 60000, timeout=90) == 0, "the question never appeared"
            print(f"  question shown after {time.monotonic() - started:.1f} s")
            shot = self.work / "runtime-question.xwd"
            subprocess.run(["xwd", "-root", "-silent", "-out", str(shot)], check=True)
            if shutil.which("convert"):
                subprocess.run(["convert", str(shot), str(shot.with_suffix(".png"))], check=True)
                print(f"  screenshot: {shot.with_suffix('.png')}")
            # A second launch while the first one asks: hands over and ends with 0, no window.
            second = self.wine(portable / "zantrivola.exe", "--second", timeout=60, log=self.work / "second.log")
            assert second == 0, f"second launch exited {second}"
            assert first.poll() is None, "the first instance ended on the hand-off"
            assert self.wine(self.args.zdialog, "no", TITLE, 10000) == 0
            code = first.wait(timeout=60)
        finally:
            if first.poll() is None:
                first.kill()
        text = err.read_bytes().decode("utf-8", "replace")
        assert code == 1, f"exit status {code}, stderr: {text}"
        assert DECLINED in text, text
        assert "no WebView2 runtime is installed" in text, text
        assert "zantrivola second instance wake failed: application window is not ready" in text, text
        deadline = time.monotonic() + 10
        while prefix_processes("zantrivola.exe") and time.monotonic() < deadline:
            time.sleep(0.2)
        assert not prefix_processes("zantrivola.exe"), "a zantrivola.exe process was left"

    def test_started_hidden_asks_only_when_the_window_is_wanted(self):
        portable = Path(self.args.packages) / NAME
        err = self.work / "hidden.stderr"
        with open(err, "wb") as e:
            first = subprocess.Popen([self.args.wine, str(portable / "zantrivola.exe"), "--hidden"], stdout=e,
                                     stderr=e, stdin=subprocess.DEVNULL, cwd=portable)
        try:
            # A start at login: the tray only, and no question.
            assert self.wine(self.args.zdialog, "wait", TITLE, 8000, timeout=60) == 1, "asked at a start at login"
            assert first.poll() is None, "the program ended without being asked anything"
            # Each launch that wants the window asks; a "no" leaves the program in the tray.
            declined = "zantrivola window not shown: " + DECLINED
            for count, launch in enumerate(("second", "third"), start=1):
                assert self.wine(portable / "zantrivola.exe", timeout=60, log=self.work / f"{launch}.log") == 0
                assert self.wine(self.args.zdialog, "no", TITLE, 60000, timeout=90) == 0, f"no question at the {launch} launch"
                deadline = time.monotonic() + 30
                while err.read_bytes().decode("utf-8", "replace").count(declined) < count:
                    assert time.monotonic() < deadline, err.read_bytes().decode("utf-8", "replace")
                    time.sleep(0.2)
                time.sleep(1)
                assert first.poll() is None, f"the program ended after a 'no' at the {launch} launch"
        finally:
            first.kill()
            first.wait(timeout=30)
        deadline = time.monotonic() + 10
        while prefix_processes("zantrivola.exe") and time.monotonic() < deadline:
            time.sleep(0.2)
        assert not prefix_processes("zantrivola.exe"), "a zantrivola.exe process was left"

    def test_zip_holds_the_portable_folder(self):
        packages = Path(self.args.packages)
        with zipfile.ZipFile(packages / f"{NAME}.zip") as z:
            files = {n[len(NAME) + 1:] for n in z.namelist() if not n.endswith("/")}
            assert all(n.startswith(NAME + "/") for n in z.namelist()), z.namelist()
            assert files == PORTABLE, files
            for n in files:
                assert z.read(f"{NAME}/{n}") == (packages / NAME / n).read_bytes(), n
            for n, source in LICENSES.items():
                assert z.read(f"{NAME}/{n}") == source.read_bytes(), f"{n} differs from {source}"
            record = z.read(f"{NAME}/licenses/COPYRIGHT.txt").decode()
            assert "GPL-3.0-or-later" in record and "Written offer" in record, "no GPL record or source offer"
        on_disk = {str(p.relative_to(packages / NAME)) for p in (packages / NAME).rglob("*") if p.is_file()}
        assert on_disk == PORTABLE, on_disk

    def test_installer_installs_and_uninstalls(self):
        installer = Path(self.args.packages) / f"{NAME}-setup.exe"
        target = self.drive_c / "Program Files" / "zantrivola VPN"
        shortcut = self.drive_c / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "zantrivola VPN.lnk"
        # The only folder the installer knows is under Program Files (only administrators may
        # change it); a folder asked for with /D, which would let every user replace the core,
        # is ignored.
        elsewhere = self.drive_c / "zantrivola"
        started = time.monotonic()
        assert self.wine(installer, "/S", r"/D=C:\zantrivola", timeout=180) == 0
        print(f"  silent install took {time.monotonic() - started:.1f} s")
        assert not elsewhere.exists(), list(elsewhere.rglob("*"))
        installed = {str(p.relative_to(target)) for p in target.rglob("*") if p.is_file()}
        assert installed == PORTABLE | {"uninstall.exe"}, installed
        for n, source in LICENSES.items():
            assert (target / n).read_bytes() == source.read_bytes(), f"installed {n} differs from {source}"
        assert shortcut.is_file(), "no Start-menu entry"
        query = self.work / "reg.log"
        assert self.wine("reg", "query", UNINSTALL_KEY, log=query) == 0, "no uninstall key"
        reg = query.read_bytes().decode("utf-8", "replace")
        assert "0.1.0-beta" in reg and "uninstall.exe" in reg, reg

        out = self.work / "cli.out"
        with open(out, "wb") as o:
            code = subprocess.run([self.args.wine, str(target / "zantrivola-cli.exe"), "call", "AppInfo"], stdout=o,
                                  stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=60).returncode
        assert code == 0, f"zantrivola-cli.exe exited {code}"
        info = json.loads(out.read_bytes())
        assert info["version"] == "0.1.0-beta" and info["name"] == "zantrivola VPN", info

        # The uninstaller copies itself away and returns at once; wait for it to finish.
        assert self.wine(target / "uninstall.exe", "/S", timeout=120) == 0
        deadline = time.monotonic() + 60
        while target.exists() and time.monotonic() < deadline:
            time.sleep(0.5)
        assert not target.exists(), list(target.rglob("*"))
        assert not shortcut.exists(), "the Start-menu entry was left"
        assert self.wine("reg", "query", UNINSTALL_KEY, log=query) != 0, "the uninstall key was left"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--packages", required=True)
    parser.add_argument("--zdialog", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--wine", default="/usr/lib/wine/wine64")
    args = parser.parse_args()
    args.packages = str(Path(args.packages).resolve())
    args.zdialog = str(Path(args.zdialog).resolve())
    test = Test(args)
    passed = failed = 0
    for name in sorted(n for n in dir(test) if n.startswith("test_")):
        print(f"[ RUN  ] {name}", flush=True)
        try:
            getattr(test, name)()
            passed += 1
            print(f"[  OK  ] {name}", flush=True)
        except Exception:
            failed += 1
            traceback.print_exc()
            print(f"[FAILED] {name}", flush=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
