"""End-to-end cases of the operator's path to a Windows patcher: packages built by
mrpatch.exe under Wine, compared with and applied against the Linux build."""

import os
import shutil
import subprocess
import sys
import time

import fixtures
import pe_resources
from wine_case import COMPLETED, FAILED
from wine_env import Failure, check, winpath

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")


def windows_mrpatch(case):
    path = os.path.join(case.env.windows_build, "src", "cli", "mrpatch.exe")
    check(os.path.exists(path), "mrpatch.exe is not built in %s" % case.env.windows_build)
    return path


def linux_mrpatch(case):
    path = getattr(case.env, "linux_mrpatch", None)
    check(path and os.path.exists(path), "the Linux mrpatch is not given (--mrpatch)")
    return path


def run(args, timeout=300):
    """Runs a Linux program; returns (exit code, output)."""
    p = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=timeout)
    return p.returncode, p.stdout.decode("latin-1")


def sample_client(case, seed=11):
    """A client in old/ and new/ from the sample generator: archives with edited members,
    an archive only the new version has, an executable, a library in a subfolder."""
    folder = case.path("client")
    rc, out = run([sys.executable, os.path.join(ROOT, "scripts", "sample_client.py"), folder,
                   "--seed", str(seed), "--archives", "3", "--archive-size", str(4 << 20),
                   "--member-size", str(32 << 10), "--edit-fraction", "0.1"])
    check(rc == 0, "sample_client.py failed: %s" % out)
    return os.path.join(folder, "old"), os.path.join(folder, "new")


def tree(folder):
    files = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = f.read()
    return files


def expect_same_tree(folder, reference, what):
    got, want = tree(folder), tree(reference)
    differ = sorted(n for n in set(got) | set(want) if got.get(n) != want.get(n))
    check(not differ, "%s: differs from the new client in %s" % (what, differ))


def case_build_on_windows(case):
    """mrpatch.exe build under Wine writes the very bytes of the Linux build for the same
    folders, and each platform's package patches on the other platform."""
    mrpatch_exe, mrpatch = windows_mrpatch(case), linux_mrpatch(case)
    old, new = sample_client(case)
    windows_package = case.path("windows.pkgdata")
    linux_package = case.path("linux.pkgdata")

    started = time.time()
    rc, out = case.env.wine([mrpatch_exe, "build", "--old", winpath(old), "--new", winpath(new),
                             "-o", winpath(windows_package)], timeout=300)
    wine_seconds = time.time() - started
    check(rc == 0, "mrpatch.exe build failed (%d): %s" % (rc, out))
    started = time.time()
    rc, out = run([mrpatch, "build", "--quiet", "--old", old, "--new", new, "-o", linux_package])
    linux_seconds = time.time() - started
    check(rc == 0, "mrpatch build failed (%d): %s" % (rc, out))
    windows_bytes = open(windows_package, "rb").read()
    linux_bytes = open(linux_package, "rb").read()
    check(windows_bytes == linux_bytes,
          "the packages differ: %d bytes from Windows, %d from Linux" %
          (len(windows_bytes), len(linux_bytes)))
    check(sorted(os.listdir(case.folder)) == ["client", "linux.pkgdata", "windows.pkgdata"],
          "the builds left files behind: %s" % os.listdir(case.folder))
    print("  identical packages of %d bytes; build %.2f s under Wine, %.2f s on Linux" %
          (len(windows_bytes), wine_seconds, linux_seconds))

    # The Windows-built package patches on Linux ...
    on_linux = case.path("install-linux")
    shutil.copytree(old, on_linux)
    rc, out = run([mrpatch, "apply", "--quiet", "--package", windows_package,
                   "--install-dir", on_linux])
    check(rc == 0, "mrpatch apply of the Windows package failed (%d): %s" % (rc, out))
    expect_same_tree(on_linux, new, "Linux, patched with the Windows package")
    # ... and the Linux-built one under Wine.
    on_windows = case.path("install-windows")
    shutil.copytree(old, on_windows)
    rc, out = case.env.wine([mrpatch_exe, "apply", "--quiet", "--package",
                             winpath(linux_package), "--install-dir", winpath(on_windows)],
                            timeout=300)
    check(rc == 0, "mrpatch.exe apply of the Linux package failed (%d): %s" % (rc, out))
    expect_same_tree(on_windows, new, "Windows, patched with the Linux package")


def case_linux_made_patcher(case):
    """mrpatch embed on Linux turns the built program and a package into the Windows
    patcher, with no compiler; under Wine it patches byte for byte."""
    mrpatch = linux_mrpatch(case)
    client = fixtures.standard_client()
    client.install(case.install_folder)
    case.set_location(case.install_folder)
    package = case.path("patch.pkgdata")
    with open(package, "wb") as f:
        f.write(client.package())
    patcher = case.path("MRManualPatch.exe")
    rc, out = run([mrpatch, "embed", "--program", case.env.exe, "--package", package,
                   "-o", patcher])
    check(rc == 0 and "Windows patcher written" in out, "mrpatch embed (%d): %s" % (rc, out))
    carried = [r for r in pe_resources.list_resources(patcher) if r[0] == "DAT"]
    check([(r[1], r[2]) for r in carried] == [(136, 1042)] and carried[0][3] == client.package(),
          "the patcher carries %s" % [(r[1], r[2], len(r[3])) for r in carried])
    started = time.time()
    case.start(patcher)
    case.expect_result_box(COMPLETED)
    print("  patched under Wine in %.1f s (to the result box)" % (time.time() - started))
    case.press("OK")
    case.expect_exit(0)
    case.expect_files(client, "new")
    check(case.leftovers() == [], "files left behind: %s" % case.leftovers())


def make_certificate(case):
    """A throwaway self-signed code-signing certificate and key, made for this case."""
    for tool in ("openssl", "osslsigncode"):
        check(shutil.which(tool), "%s is not installed (scripts/setup.sh)" % tool)
    key, certificate = case.path("signer.key"), case.path("signer.crt")
    rc, out = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                   "-subj", "/CN=MRPatch test signer", "-keyout", key, "-out", certificate])
    check(rc == 0, "openssl could not make a certificate: %s" % out)
    return key, certificate


def sign(key, certificate, program, signed):
    rc, out = run(["osslsigncode", "sign", "-certs", certificate, "-key", key, "-n", "MRPatch",
                   "-h", "sha256", "-in", program, "-out", signed])
    check(rc == 0, "osslsigncode sign failed: %s" % out)


def verify(certificate, program):
    """(whether osslsigncode accepts the signature, its output)."""
    rc, out = run(["osslsigncode", "verify", "-CAfile", certificate, "-in", program])
    return rc == 0 and "Signature verification: ok" in out, out


def case_signed_patcher(case):
    """The operator's path: build, embed, sign, verify. The signed patcher still finds its
    package and patches; embedding into it afterwards is refused, on both platforms,
    because any change breaks the signature (shown by changing one byte of the package)."""
    mrpatch, mrpatch_exe = linux_mrpatch(case), windows_mrpatch(case)
    client = fixtures.standard_client()
    client.install(case.install_folder)
    case.set_location(case.install_folder)
    package = case.path("patch.pkgdata")
    with open(package, "wb") as f:
        f.write(client.package())
    unsigned, signed = case.path("unsigned.exe"), case.path("MRManualPatch.exe")
    rc, out = run([mrpatch, "embed", "--program", case.env.exe, "--package", package,
                   "-o", unsigned])
    check(rc == 0, "mrpatch embed (%d): %s" % (rc, out))
    key, certificate = make_certificate(case)
    sign(key, certificate, unsigned, signed)
    ok, out = verify(certificate, signed)
    check(ok, "osslsigncode does not accept the signed patcher: %s" % out)

    # Embedding after signing is refused, on Linux and on Windows, and writes nothing.
    again = case.path("again.exe")
    rc, out = run([mrpatch, "embed", "--program", signed, "--package", package, "-o", again])
    check(rc == 1 and "is signed" in out and "break the signature" in out,
          "mrpatch embed into a signed patcher (%d): %s" % (rc, out))
    rc, out = case.env.wine([mrpatch_exe, "embed", "--program", winpath(signed), "--package",
                             winpath(package), "-o", winpath(again)])
    check(rc == 1, "mrpatch.exe embed into a signed patcher was not refused: %s" % out)
    check(not any(n.startswith("again.exe") for n in os.listdir(case.folder)),
          "a refused embed left a file: %s" % os.listdir(case.folder))
    # Why: one byte of the package changed after signing and the signature fails.
    data = bytearray(open(signed, "rb").read())
    at = data.find(client.package()[:4096])
    check(at > 0, "the signed patcher does not hold the package's bytes")
    data[at + 2000] ^= 0xFF
    tampered = case.path("tampered.exe")
    with open(tampered, "wb") as f:
        f.write(data)
    ok, out = verify(certificate, tampered)
    check(not ok, "a changed package still passes the signature check: %s" % out)

    case.start(signed)
    case.expect_result_box(COMPLETED)
    case.press("OK")
    case.expect_exit(0)
    case.expect_files(client, "new")
    check(case.leftovers() == [], "files left behind: %s" % case.leftovers())


def case_planted_dll(case):
    """A library left beside the program, named like one the folder browser loads on
    demand (comctl32.dll, not a known DLL), is never loaded: the program restricts the
    library search to the system folder first thing. Wine prefers its own copy of a
    system library, so the case asks it to prefer files, as Windows does; the probe, a
    program without the guard, shows that the planted file is then found."""
    planted = os.path.join(case.env.windows_build, "src", "app", "probe", "planted.dll")
    check(os.path.exists(planted), "planted.dll is not built")
    exe = case.program_with()
    shutil.copyfile(planted, case.path("comctl32.dll"))
    mark = case.path("comctl32.dll.loaded")
    prefer_files = "comctl32=n,b"

    probe = case.path("mrprobe.exe")
    shutil.copyfile(case.env.probe, probe)
    variables = case.env.env()
    variables["WINEDLLOVERRIDES"] += ";" + prefer_files
    subprocess.run(["wine", probe, "load", "comctl32.dll"], env=variables,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    check(os.path.exists(mark), "the planted library is not found even without a guard: "
          "the case would prove nothing")
    os.remove(mark)

    case.set_location(None)  # the folder browser opens
    case.start(exe, dll_overrides=prefer_files)
    try:
        browser = case.dialog()
    except Failure:
        check(not os.path.exists(mark), "the program loaded the library planted beside it, "
              "and its folder browser never came")
        raise
    check("Select Directory" in browser["statics"], "browser texts %r" % browser["statics"])
    case.press("Cancel")
    case.expect_result_box(FAILED)
    case.press("OK")
    case.expect_exit(0)
    check(not os.path.exists(mark), "the program loaded the library planted beside it")


CASES = {
    "build_on_windows": case_build_on_windows,
    "planted_dll": case_planted_dll,
    "signed_patcher": case_signed_patcher,
    "linux_made_patcher": case_linux_made_patcher,
}
