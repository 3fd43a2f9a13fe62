"""End-to-end cases of archives patched where they lie: MRManualPatch.exe makes the
automatic choice (in place when that writes less than half of a rebuild), keeps an undo
journal beside the archive while it writes, and a Quit in the middle of those writes
leaves the archive old, new, or interrupted with its journal, which the next run settles
before it patches again.

The packages are made by the Linux mrpatch build, which gives every entry the checksums
of the whole new archive that an in-place patch needs."""

import os
import time

import fixtures
from wine_case import CLASS, COMPLETED, WINDOW_AT, click_quit, freeze_at, frozen
from wine_env import check, winpath
from wine_integrity_cases import write_tree
from wine_ship_cases import linux_mrpatch, run

ARCHIVE = "data.pkg"
JOURNAL = ".undo_" + ARCHIVE


def build_package(case, client):
    """The package that turns client.old into client.new, from mrpatch build."""
    old, new = case.path("old"), case.path("new")
    write_tree(old, client.old)
    write_tree(new, client.new)
    package = case.path("patch.pkgdata")
    rc, out = run([linux_mrpatch(case), "build", "--quiet", "--old", old, "--new", new,
                   "-o", package], timeout=600)
    check(rc == 0, "mrpatch build failed (%d): %s" % (rc, out))
    with open(package, "rb") as f:
        return f.read()


def installed(case, name):
    path = os.path.join(case.install_folder, name)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def journals(case):
    return sorted(n for n in os.listdir(case.install_folder) if ".undo_" in n)


def in_place_lines(trace, name):
    return [line for line in trace if line.startswith(name + " patched in place: ")]


def expect_in_place_line(trace, name):
    """The trace line of an archive patched in place, and that it wrote less than half of
    what a rebuild writes (the automatic choice)."""
    lines = in_place_lines(trace, name)
    check(len(lines) == 1, "no line says %s was patched in place: %s" % (name, trace))
    words = lines[0].split()
    written, rebuild = int(words[4]), int(words[-1].rstrip(")"))
    check(written < rebuild / 2, "%s: %d bytes written in place, a rebuild writes %d" %
          (name, written, rebuild))
    return written, rebuild


def case_inplace_patch(case):
    """The automatic choice under Windows: an archive in the append shape (unchanged
    members where they were, two members changed, one added, a new index) is patched in
    place: the same file, never replaced, byte for byte the new version, and no journal or
    temporary file left. An archive whose members all move (one removed near its start)
    is rebuilt and replaced in the same run."""
    client = fixtures.Client()
    old, new = fixtures.version_pair(31, 24, 256 * 1024, changed={5, 17}, added=1)
    client.old[ARCHIVE], client.new[ARCHIVE] = old.bytes(), new.bytes()
    old, new = fixtures.version_pair(32, 8, 64 * 1024, changed={6}, removed={1})
    client.old["shifted.pkg"], client.new["shifted.pkg"] = old.bytes(), new.bytes()
    package = build_package(case, client)
    client.install(case.install_folder)
    case.set_location(case.install_folder)
    identity = {name: os.stat(os.path.join(case.install_folder, name)).st_ino
                for name in client.old}

    exe = case.program_with(package)
    case.start(exe)
    case.expect_result_box(COMPLETED, timeout_ms=120000)
    case.press("OK")
    case.expect_exit(0)
    case.expect_files(client, "new")
    check(journals(case) == [], "undo journals left behind: %s" % journals(case))
    check(case.leftovers() == [], "files left behind: %s" % case.leftovers())

    # Written where it lies: the file the run opened is the file that is there now. A
    # rebuilt archive is a new file put in its place (on the Linux side, another inode).
    after = {name: os.stat(os.path.join(case.install_folder, name)).st_ino
             for name in client.old}
    check(after[ARCHIVE] == identity[ARCHIVE], "%s was replaced, not patched in place" %
          ARCHIVE)
    check(after["shifted.pkg"] != identity["shifted.pkg"],
          "shifted.pkg was not rebuilt and replaced")
    trace = case.program.trace()
    written, rebuild = expect_in_place_line(trace, ARCHIVE)
    check(in_place_lines(trace, "shifted.pkg") == [], "shifted.pkg went in place: %s" % trace)
    print("     measured: %s patched in place, %d bytes written (a rebuild writes %d)" %
          (ARCHIVE, written, rebuild))


def striped(data, seed, period, width):
    """`data` with `width` new bytes in every `period` bytes, the rest where it was."""
    fresh = fixtures.random_bytes(seed, len(data))
    out = bytearray(data)
    for at in range(period // 2, len(data) - width, period):
        out[at:at + width] = fresh[at:at + width]
    return bytes(out)


STRIPE_PERIOD = 72  # 64 unchanged bytes, the shortest stretch the builder copies, and 8 new
STRIPE_WIDTH = 8


def slow_in_place_archive(count=24, size=1 << 20, striped_members=range(2, 18)):
    """An archive in the append shape whose in-place patch is slow on purpose: most of its
    members keep their place but have 8 new bytes in every 72, so that the patch writes
    (and its journal saves) some 230 000 small stretches, still well under half of a
    rebuild; and one member is added. Returns (old bytes, new bytes, [(offset, new bytes)]
    of the first and last stretch written into a member)."""
    members = [("m%03d" % i, fixtures.random_bytes(4100 + i, size)) for i in range(count)]
    changed = []
    for i in striped_members:
        name, data = members[i]
        changed.append((i, striped(data, 4200 + i, STRIPE_PERIOD, STRIPE_WIDTH)))
    new_members = list(members)
    for i, data in changed:
        new_members[i] = (members[i][0], data)
    new_members.append(("n00", fixtures.random_bytes(4300, 64 * 1024)))
    old, new = fixtures.Archive(members), fixtures.Archive(new_members)
    first = changed[0][0]
    last = changed[-1][0]
    first_at = new.offsets[members[first][0]][0] + STRIPE_PERIOD // 2
    last_start = new.offsets[members[last][0]][0]
    last_stripe = (size - STRIPE_WIDTH - STRIPE_PERIOD // 2 - 1) // STRIPE_PERIOD
    last_at = last_start + STRIPE_PERIOD // 2 + last_stripe * STRIPE_PERIOD
    data = new.bytes()
    probes = [(at, data[at:at + STRIPE_WIDTH]) for at in (first_at, last_at)]
    return old.bytes(), data, probes


def bytes_at(path, at, n):
    with open(path, "rb") as f:
        f.seek(at)
        return f.read(n)


def wait_for_in_place_write(case, probes, timeout=120):
    """Polls the archive until its first stretch of members is written (the in-place write
    has begun: the journal is complete) while the last is not yet. Fails when the write
    was not seen in the middle."""
    path = os.path.join(case.install_folder, ARCHIVE)
    (first_at, first), (last_at, last) = probes
    deadline = time.time() + timeout
    while time.time() < deadline:
        if bytes_at(path, first_at, len(first)) == first:
            check(bytes_at(path, last_at, len(last)) != last,
                  "the in-place write was already over when the case looked")
            check(os.path.exists(os.path.join(case.install_folder, JOURNAL)),
                  "the archive is being written without its journal beside it")
            return
        check(case.program.running(), "the program ended before it wrote the archive")
        time.sleep(0.002)
    check(False, "the in-place write did not begin within %d s" % timeout)


def case_quit_during_inplace_write(case):
    """Quit while the archive is being written in place. The worker stops between two
    stretches and the program ends within the usual moment; it does not wait to give the
    archive its old bytes back (that takes as long as the writes so far), so the archive
    is left part old, part new with its undo journal beside it, and mrpatch verify calls
    it interrupted. Every file is old, new, or has its journal. The second run first gives
    the archive back its old content from the journal, then patches it in place: the
    archive is new, the same file as at the start, and no journal is left. Prints what
    the first run left."""
    client = fixtures.Client()
    old, new, probes = slow_in_place_archive()
    client.old[ARCHIVE], client.new[ARCHIVE] = old, new
    package = build_package(case, client)
    client.install(case.install_folder)
    case.set_location(case.install_folder)
    archive = os.path.join(case.install_folder, ARCHIVE)
    identity = os.stat(archive).st_ino

    exe = case.program_with(package)
    case.start(exe)
    case.window()
    wait_for_in_place_write(case, probes)
    clicked = time.time()
    click_quit(case, WINDOW_AT)
    code = case.finish(30)
    ended = time.time()
    check(code == 0, "exit code %d after Quit" % code)
    first_trace = case.program.trace()
    log = case.read_log()
    check("Quit during the run: stopping it." in log, "the log does not tell of the quit")
    check("Stopped before the patch was finished: run it again to finish." in log,
          "the worker did not stop at a safe point: %s" % log[-4:])

    # What the first run left: the archive old or new with no journal, or its journal.
    data = installed(case, ARCHIVE)
    left = journals(case)
    check(left in ([], [JOURNAL]), "unexpected journal files: %s" % left)
    if left:
        state = "interrupted, its journal beside it"
        if data == old:
            state = "old, its journal still beside it"
        elif data == new:
            state = "new, its journal still beside it"
    else:
        check(data in (old, new), "%s is neither old nor new and has no journal" % ARCHIVE)
        state = "old" if data == old else "new"
    check(case.leftovers() == [], "temporary files left behind: %s" % case.leftovers())
    check(os.stat(archive).st_ino == identity, "%s was replaced" % ARCHIVE)
    package_path = case.path("patch.pkgdata")
    rc, out = run([linux_mrpatch(case), "verify", "--package", package_path,
                   "--install-dir", case.install_folder])
    word = "interrupted" if left else state
    check(any(line.split()[:2] in ([word, ARCHIVE], [word, ARCHIVE + ":"])
              for line in out.splitlines()),
          "mrpatch verify does not call %s %s: %s" % (ARCHIVE, word, out))
    timing = ("click to exit <= %.0f ms; the first run left %s %s" %
              ((ended - clicked) * 1000, ARCHIVE, state))
    print("     measured: " + timing)
    with open(case.path("timing.txt"), "w") as f:
        f.write(timing + "\n")
    # Quit does not wait for the archive: the program ends in a moment, long before the
    # write (seconds) and the verification would be over.
    check(ended - clicked < 2.0, "the program took %.1f s to end after Quit" %
          (ended - clicked))
    check(in_place_lines(first_trace, ARCHIVE) == [] or data == new,
          "the first run says it patched the archive, which is not new")
    if left:
        check(any(line.startswith(ARCHIVE + " is not patched: stopped in the middle of its "
                                  "in-place patch; the next run first gives it back its old "
                                  "content from ") for line in first_trace),
              "the first run does not say it left the archive to the next run: %s" %
              first_trace)

    # The second run settles the archive first, then patches it in place.
    case.start(exe)
    case.expect_result_box(COMPLETED, timeout_ms=180000)
    case.press("OK")
    case.expect_exit(0, "of the second run")
    case.expect_files(client, "new")
    check(journals(case) == [], "undo journals left behind: %s" % journals(case))
    check(case.leftovers() == [], "files left behind: %s" % case.leftovers())
    check(os.stat(archive).st_ino == identity, "%s was replaced" % ARCHIVE)
    trace = case.program.trace()
    if left:
        settled = [line for line in trace
                   if line.startswith(ARCHIVE + ": an in-place patch was interrupted; ")]
        check(len(settled) == 1, "the second run did not settle the archive: %s" % trace)
    if data != new:
        expect_in_place_line(trace, ARCHIVE)


def case_inplace_unshared(case):
    """While an archive is patched in place, no other program opens it: the worker caught
    right after the archive took its new size (its writes begun, the journal beside it),
    a second open of the archive for writing, sharing everything, fails with a sharing
    violation (error 32). Let go, the run completes and the archive is new."""
    client = fixtures.Client()
    old, new, _ = slow_in_place_archive(count=12, size=512 * 1024,
                                        striped_members=range(2, 10))
    client.old[ARCHIVE], client.new[ARCHIVE] = old, new
    package = build_package(case, client)
    client.install(case.install_folder)
    case.set_location(case.install_folder)
    exe = case.program_with(package)
    freezer = freeze_at(case, ARCHIVE, len(new))
    case.start(exe)
    frozen(case, freezer)
    try:
        rc, lines = case.env.inspect("open-write",
                                     winpath(os.path.join(case.install_folder, ARCHIVE)))
        check(os.path.exists(os.path.join(case.install_folder, JOURNAL)),
              "the worker was not caught while it patched the archive in place")
        check(rc == 0 and lines == ["error=32"],
              "another program opened the archive being patched: %s" % lines)
    finally:
        case.env.inspect("thaw", CLASS)
    case.expect_result_box(COMPLETED, timeout_ms=120000)
    case.press("OK")
    case.expect_exit(0)
    case.expect_files(client, "new")
    check(journals(case) == [], "undo journals left behind: %s" % journals(case))


CASES = {
    "inplace_patch": case_inplace_patch,
    "quit_during_inplace_write": case_quit_during_inplace_write,
    "inplace_unshared": case_inplace_unshared,
}
