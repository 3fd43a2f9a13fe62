"""End-to-end cases of names in every script and long paths: install folders and file
names in Korean, Cyrillic and Greek, a folder deeper than 260 characters, on a Western
system (ANSI code page 1252) and on a Korean one (949). Both systems share the suite's
prefix: Wine takes the code page from each program's Unix locale, which each case checks
from inside."""

import os
import shutil
import subprocess

import fixtures
import patch_package
from wine_case import COMPLETED
from wine_env import UTF8_LOCALE, check, winpath
from wine_ship_cases import expect_same_tree, linux_mrpatch, run, tree, windows_mrpatch

WESTERN = "en_US.UTF-8"
KOREAN = "ko_KR.UTF-8"
CODE_PAGES = {WESTERN: 1252, KOREAN: 949}
SCRIPTS = {"ko": "설치 폴더", "ru": "Игра", "el": "Παιχνίδι"}
FILES = {
    "읽어보기.txt": b"korean readme\r\n",
    "데이터/지도 1.dat": bytes(range(256)) * 8,
    "Данные/карта.bin": b"cyrillic " * 300,
    "Δεδομένα/χάρτης.txt": b"greek map\n",
    "café.txt": b"latin\n",
}


def wine(case, locale, args, timeout=300):
    """Runs a Windows program under `locale`; returns (exit code, output as UTF-8)."""
    variables = case.env.env()
    variables["LANG"] = variables["LC_ALL"] = locale
    p = subprocess.run(["wine"] + args, env=variables, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace").replace("\r\n", "\n")


def expect_code_page(case, locale):
    """The system the programs see under `locale` reads names in the code page meant."""
    rc, out = wine(case, locale, [case.env.probe, "codepage"], timeout=60)
    acp = out.split()[0] if out.split() else ""
    check(rc == 0 and acp == "acp=%d" % CODE_PAGES[locale],
          "under %s Wine's ANSI code page is not %d: %s" % (locale, CODE_PAGES[locale], out))


def write_tree(folder, files):
    for name, data in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def client_folders(case):
    """old/ and new/: every file of FILES changes or appears, in folders of each script."""
    old, new = case.path("old"), case.path("new")
    write_tree(old, {n: b"old " + d[:40] for n, d in FILES.items() if n != "café.txt"})
    write_tree(new, FILES)
    return old, new


def expect_tree(folder, reference, what):
    expect_same_tree(folder, reference, what)
    check(sorted(tree(folder)) == sorted(tree(reference)), "%s: names differ: %s" %
          (what, sorted(tree(folder))))


def names_on(case, locale):
    """mrpatch.exe builds the Linux build's bytes, applies and verifies in folders named
    in three scripts and in one deeper than 260 characters; the patcher, with the folder in
    the registry, patches a Cyrillic one."""
    expect_code_page(case, locale)
    exe = windows_mrpatch(case)
    old, new = client_folders(case)
    linux_package, windows_package = case.path("linux.pkgdata"), case.path("windows.pkgdata")
    rc, out = run([linux_mrpatch(case), "build", "--quiet", "--old", old, "--new", new,
                   "-o", linux_package])
    check(rc == 0, "mrpatch build on Linux (%d): %s" % (rc, out))
    rc, out = wine(case, locale, [exe, "build", "--quiet", "--old", winpath(old), "--new",
                                  winpath(new), "-o", winpath(windows_package)])
    check(rc == 0, "mrpatch.exe build (%d): %s" % (rc, out))
    check(open(linux_package, "rb").read() == open(windows_package, "rb").read(),
          "the Windows build's package differs from the Linux build's")
    rc, out = wine(case, locale, [exe, "inspect", winpath(windows_package)])
    check(rc == 0 and "names utf-8" in out and "읽어보기.txt" in out,
          "mrpatch.exe inspect (%d): %s" % (rc, out))

    deep = deep_folder(case, "long")
    folders = [case.path(s) for s in SCRIPTS.values()] + [deep]
    for folder in folders:
        shutil.copytree(old, folder)
        rc, out = wine(case, locale, [exe, "apply", "--quiet", "--package",
                                      winpath(linux_package), "--install-dir", winpath(folder)])
        check(rc == 0, "mrpatch.exe apply in %s (%d): %s" % (folder, rc, out))
        expect_tree(folder, new, "patched in %s" % os.path.basename(folder))
        rc, out = wine(case, locale, [exe, "verify", "--package", winpath(linux_package),
                                      "--install-dir", winpath(folder)])
        check(rc == 0 and "5 of 5 entries are new" in out, "mrpatch.exe verify (%d): %s" %
              (rc, out))

    # The patcher: the package embedded, the Cyrillic folder in the registry.
    install = case.path("Патч")
    shutil.copytree(old, install)
    case.set_location(install)
    program = case.program_with(open(linux_package, "rb").read())
    case.start(program, locale=locale)
    case.expect_result_box(COMPLETED, ok_text=None)  # the button speaks the language
    case.screenshot("completed-" + locale.split(".")[0])
    case.press("#1")  # IDOK
    case.expect_exit(0)
    expect_tree(install, new, "the patcher's folder")
    expect_log_names(case, install)


def expect_log_names(case, install):
    """The log file is UTF-8 and names the install folder as the player knows it."""
    with open(case.log_file(), "rb") as f:
        text = f.read().decode("utf-8")  # fails on any other encoding
    shown = "Install folder: " + winpath(install)
    check(any(line.rstrip("\\") == shown for line in text.splitlines()),
          "the log does not name the folder %s: %s" % (winpath(install), text[-600:]))
    check("??" not in text, "the log has mangled text: %s" % text[-600:])


def case_names_western(case):
    names_on(case, WESTERN)


def case_names_korean(case):
    names_on(case, KOREAN)


SHELL_FOLDERS = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"


def case_names_browser(case):
    """No location in the registry: the player takes a folder named in Korean in the folder
    browser, on a Korean system and on a Western one. The browser opens on the desktop,
    which is made that folder (Wine's browser will not take a selection from another
    process), so OK chooses it. The patch lands there byte for byte and by name, and the
    log names the folder."""
    old, new = client_folders(case)
    package = case.path("linux.pkgdata")
    rc, out = run([linux_mrpatch(case), "build", "--quiet", "--old", old, "--new", new,
                   "-o", package])
    check(rc == 0, "mrpatch build on Linux (%d): %s" % (rc, out))
    program = case.program_with(open(package, "rb").read())
    case.set_location(None)
    try:
        for locale, name in ((KOREAN, "게임 폴더"), (WESTERN, "게임 Игра")):
            expect_code_page(case, locale)
            install = case.path(name)
            shutil.copytree(old, install)
            rc, _ = wine(case, UTF8_LOCALE, ["reg", "add", SHELL_FOLDERS, "/v", "Desktop", "/t",
                                             "REG_EXPAND_SZ", "/d", winpath(install), "/f"])
            check(rc == 0, "cannot make %s the desktop" % winpath(install))
            case.start(program, locale=locale)
            case.dialog()  # the folder browser
            case.press("#1")  # IDOK: the folder selected, the desktop
            case.expect_result_box(COMPLETED, ok_text=None)
            case.press("#1")
            case.expect_exit(0)
            expect_log_names(case, install)
            expect_tree(install, new, "the folder chosen on " + locale)
            case.program.kill()
    finally:
        wine(case, UTF8_LOCALE, ["reg", "delete", SHELL_FOLDERS, "/v", "Desktop", "/f"])


def case_windows_separators(case):
    """Paths that mrpatch.exe shows use '\\' alone: a file it cannot replace (read-only)
    and a folder where a file should be, in a folder named in Cyrillic, each named by its
    whole path."""
    exe = windows_mrpatch(case)
    old, new = client_folders(case)
    package = case.path("linux.pkgdata")
    rc, out = run([linux_mrpatch(case), "build", "--quiet", "--old", old, "--new", new,
                   "-o", package])
    check(rc == 0, "mrpatch build on Linux (%d): %s" % (rc, out))
    folder = case.path("Игра")
    shutil.copytree(old, folder)
    os.chmod(os.path.join(folder, "읽어보기.txt"), 0o444)  # Wine: FILE_ATTRIBUTE_READONLY
    os.makedirs(os.path.join(folder, "café.txt"))
    rc, out = wine(case, WESTERN, [exe, "apply", "--package", winpath(package),
                                   "--install-dir", winpath(folder)])
    check(rc != 0, "apply succeeded over a read-only file: %s" % out)
    for name in ("읽어보기.txt", "café.txt"):
        shown = winpath(os.path.join(folder, name))
        lines = [line for line in out.splitlines() if shown in line]
        check(lines, "no message names %s: %s" % (shown, out))
        check(all("/" not in line for line in lines), "a path shown with '/': %s" % lines)


def deep_folder(case, name):
    """A folder whose Windows path is longer than 300 characters, named in Korean."""
    deep = case.path(name)
    while len(winpath(deep)) < 300:
        deep = os.path.join(deep, "긴 이름의 폴더 %d" % len(deep))
    return deep


def case_links_in_named_folders(case):
    """A subfolder that is a link leading out of the install folder (Wine cannot make a
    junction: `mklink /J` makes nothing, so the link is a Unix symbolic link, which Wine
    resolves like one), in a folder named in Korean and in one deeper than 300
    characters: mrpatch.exe writes nothing through it, the entry under it fails and says
    where the link leads, with '\\' alone, and the other files are new."""
    exe = windows_mrpatch(case)
    old, new = client_folders(case)
    package = case.path("linux.pkgdata")
    rc, out = run([linux_mrpatch(case), "build", "--quiet", "--old", old, "--new", new,
                   "-o", package])
    check(rc == 0, "mrpatch build on Linux (%d): %s" % (rc, out))
    for folder in (case.path("링크 폴더"), deep_folder(case, "deep")):
        outside = folder + " outside"
        os.makedirs(outside)
        shutil.copytree(old, folder)
        shutil.rmtree(os.path.join(folder, "Данные"))
        os.symlink(outside, os.path.join(folder, "Данные"))
        rc, out = wine(case, KOREAN, [exe, "apply", "--package", winpath(package),
                                      "--install-dir", winpath(folder)])
        check(rc != 0, "apply through a link leading out succeeded: %s" % out)
        check(os.listdir(outside) == [], "written outside: %s" % os.listdir(outside))
        refused = [line for line in out.splitlines()
                   if line.startswith("Данные\\карта.bin is not patched: ")]
        check(len(refused) == 1 and winpath(outside) in refused[0] and "/" not in refused[0]
              and "\\\\?\\" not in refused[0], "the refusal does not say so: %s" % out)
        for name, data in FILES.items():
            if not name.startswith("Данные"):
                with open(os.path.join(folder, name), "rb") as f:
                    check(f.read() == data, "%s is not new" % name)


def unmarked_entry(name, content):
    """A whole-file entry as another packer writes it: its name, and the zip's name of its
    member, in code page 949 bytes, without the UTF-8 mark."""
    raw = name.encode("cp949")
    placeholder = b"N" * (len(raw) - 4) + b".txt"
    entry = patch_package.whole_file_entry(placeholder.decode(), content)
    entry["name"] = raw.decode("latin-1")
    data = entry["blocks"][0][1].replace(placeholder, raw)
    entry["blocks"] = [("package", data)]
    return entry


def case_unmarked_names(case):
    """A package from another packer, its names in code page 949 without the UTF-8 mark:
    on the Korean system the files get their Korean names; on the Western system one name
    holds a byte that is no letter of code page 1252 (0x81 of "갂"), so the run fails
    before anything is written, and no file takes a mangled name."""
    exe = windows_mrpatch(case)
    files = {"읽어보기.txt": b"from another packer\r\n", "갂.txt": b"second\r\n"}
    package = case.path("cp949.pkgdata")
    with open(package, "wb") as f:
        f.write(patch_package.build_package([unmarked_entry(n, d) for n, d in files.items()]))
    for locale, ok in ((KOREAN, True), (WESTERN, False)):
        expect_code_page(case, locale)
        folder = case.path("install-" + locale.split(".")[0])
        os.makedirs(folder)
        rc, out = wine(case, locale, [exe, "apply", "--package", winpath(package),
                                      "--install-dir", winpath(folder)])
        if ok:
            check(rc == 0, "apply on %s (%d): %s" % (locale, rc, out))
            check(tree(folder) == files, "installed %s" % sorted(tree(folder)))
        else:
            check(rc != 0 and "code page 1252" in out, "apply on %s (%d): %s" % (locale, rc, out))
            check(os.listdir(folder) == [], "files written: %s" % os.listdir(folder))


CASES = {
    "names_western": case_names_western,
    "names_korean": case_names_korean,
    "unmarked_names": case_unmarked_names,
    "names_browser": case_names_browser,
    "windows_separators": case_windows_separators,
    "links_in_named_folders": case_links_in_named_folders,
}
