"""End-to-end cases of the hardening on Windows: links planted in the install folder and
at the log file's name, a registry value of zero bytes, and two runs on one folder at
once."""

import os

import fixtures
from wine_case import COMPLETED, FAILED, LOCATION_KEY, LOCATION_VALUE
from wine_env import check, winpath


def case_links_stay_inside(case):
    """A temporary name planted as a link to a file outside the install folder, and a
    folder that is a link leading out of it: MRManualPatch.exe writes through neither.
    The entry under the outside folder fails; the others are installed."""
    client = fixtures.standard_client()
    client.add_whole_file("addons\\extra.dll", b"an added library\r\n" * 100)
    outside = case.path("outside")
    os.makedirs(os.path.join(outside, "addons"))
    victim = os.path.join(outside, "victim.txt")
    with open(victim, "wb") as f:
        f.write(b"precious")
    client.install(case.install_folder)
    os.symlink(victim, os.path.join(case.install_folder, ".temp_notes.txt"))
    os.symlink(os.path.join(outside, "absent.txt"),
               os.path.join(case.install_folder, ".temp_client.dat"))
    os.symlink(os.path.join(outside, "addons"), os.path.join(case.install_folder, "addons"))
    case.set_location(case.install_folder)
    exe = case.program_with(client.package())
    case.start(exe)
    case.expect_result_box(FAILED)
    case.press("OK")
    case.expect_exit(0)
    with open(victim, "rb") as f:
        check(f.read() == b"precious", "the file outside the install folder was written")
    check(sorted(os.listdir(outside)) == ["addons", "victim.txt"] and
          os.listdir(os.path.join(outside, "addons")) == [],
          "files appeared outside the install folder: %s" % os.listdir(outside))
    for name in ("char1.pkg", "map7.pkg", "client.dat", "notes.txt"):
        with open(os.path.join(case.install_folder, name), "rb") as f:
            check(f.read() == client.new[name], "%s is not the new version" % name)
    trace = case.program.trace()
    check(any("addons\\extra.dll is not patched: it would be written outside the install "
              "folder" in line for line in trace),
          "no reason for the refused entry in the trace: %s" % trace)
    check(case.leftovers() == [], "files left behind: %s" % case.leftovers())


def case_empty_registry_value(case):
    """A registry value of zero bytes is no value: the folder browser is shown."""
    case.set_location(None)
    rc, _ = case.env.wine(["reg", "add", "HKLM\\" + LOCATION_KEY, "/v", LOCATION_VALUE, "/t",
                           "REG_BINARY", "/f", "/reg:32"])
    check(rc == 0, "cannot write a value of zero bytes")
    exe = case.program_with()
    case.start(exe)
    browser = case.dialog()
    check("Select Directory" in browser["statics"], "no folder browser: %r" % browser)
    case.press("Cancel")
    case.expect_result_box(FAILED)
    case.press("OK")
    case.expect_exit(0)


def case_one_run_per_folder(case):
    """While MRManualPatch.exe waits at its question, it holds the install folder: a
    second run (mrpatch.exe) fails at once and changes nothing. Once the first has ended,
    the folder is free and no lock file is left."""
    from wine_cases import expect_question, mismatch_client  # the module that lists us
    client = mismatch_client(case)
    package = case.path("patch.pkgdata")
    with open(package, "wb") as f:
        f.write(client.package())
    exe = case.program_with(client.package())
    case.start(exe)
    expect_question(case)
    mrpatch = os.path.join(case.env.windows_build, "src", "cli", "mrpatch.exe")
    args = [mrpatch, "apply", "--package", winpath(package), "--install-dir",
            winpath(case.install_folder), "--yes"]
    rc, out = case.env.wine(args)
    check(rc == 1, "the second run's exit code is %d, not 1: %s" % (rc, out))
    check("another patch run is using this folder" in out, "no reason given: %s" % out)
    case.expect_old_or_new(client)
    for name, data in client.old.items():
        with open(os.path.join(case.install_folder, name), "rb") as f:
            check(f.read() == data, "the refused run changed %s" % name)
    case.press("No")
    case.expect_result_box(FAILED)
    case.press("OK")
    case.expect_exit(0)
    check(not os.path.exists(os.path.join(case.install_folder, ".mrpatch.lock")),
          "the lock file was left behind")
    rc, out = case.env.wine(args)
    check(rc in (0, 3), "a run on the free folder failed (%d): %s" % (rc, out))
    check("another patch run" not in out, "the folder stayed locked: %s" % out)


def case_log_link_refused(case):
    """A link planted at the log file's name, leading to a file elsewhere: the program
    writes nothing through it. The link is taken away, the log is a file of its own that
    tells of the run, and the file the link led to keeps its bytes. (Wine makes no
    Windows symbolic link: `mklink` makes nothing; the link is a Unix one, which Wine
    follows like one.)"""
    log = case.log_file()
    victim = case.path("victim.txt")
    with open(victim, "wb") as f:
        f.write(b"precious")
    if os.path.lexists(log):
        os.remove(log)
    os.symlink(victim, log)
    try:
        fixtures.Client().install(case.install_folder)
        case.set_location(case.install_folder)
        case.start(case.program_with())
        case.expect_result_box(COMPLETED)
        case.press("OK")
        case.expect_exit(0)
        with open(victim, "rb") as f:
            check(f.read() == b"precious", "the log was written through the link")
        check(not os.path.islink(log), "the link is still at the log's name")
        check(any(line.startswith("Result:") for line in case.read_log()),
              "the log does not tell of the run: %s" % case.read_log())
    finally:
        if os.path.islink(log):
            os.remove(log)


CASES = {
    "links_stay_inside": case_links_stay_inside,
    "empty_registry_value": case_empty_registry_value,
    "one_run_per_folder": case_one_run_per_folder,
    "log_link_refused": case_log_link_refused,
}
