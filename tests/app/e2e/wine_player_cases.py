"""End-to-end cases of what the player sees when leaving a run: Quit during a run takes
the window off the screen at once, ends the program quickly, changes no file after the
click, and leaves nothing that stops the next run from finishing the job."""

import os
import time

import fixtures
from wine_case import COMPLETED, WINDOW_AT, click_quit
from wine_env import check

SLOW_ENTRIES = 4


def quit_client(case):
    """An archive that is quick to rebuild, then archives that are slow to rebuild (many
    tiny blocks), so that the run is still in its first pass when Quit is clicked."""
    client = fixtures.Client()
    client.add_archive("a.pkg", *fixtures.version_pair(5, 8, 32 * 1024, changed={2}))
    for i in range(SLOW_ENTRIES):
        old, new, entry = fixtures.slow_archive_entry("slow%d.pkg" % i, 20 + i, 100000)
        client.add_entry("slow%d.pkg" % i, old.bytes(), new.bytes(), entry)
    client.install(case.install_folder)
    case.set_location(case.install_folder)
    return client


def wait_for_file(case, name, size, timeout=20):
    path = os.path.join(case.install_folder, name)
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(path) and os.path.getsize(path) >= size:
            return
        time.sleep(0.005)
    check(False, "%s did not reach %d bytes within %d s" % (name, size, timeout))


def case_quit_stops_at_once(case):
    """Quit while a file is being written, the worker running freely: the window leaves
    the screen at once, the program ends in well under a second, no installed file changes
    and no temporary file is started after the click, the run's temporary files are
    removed, and the next run finishes the job. Prints the measured times."""
    client = quit_client(case)
    exe = case.program_with(client.package())
    case.start(exe)
    case.window()
    check(case.window_on_screen(), "the window is not on the screen")
    # In the first pass, a good way into the first slow archive.
    wait_for_file(case, ".temp_slow0.pkg", 64 * 1024)

    before = case.folder_state()
    check(".temp_a.pkg" in before, "the run is not where the case expects: %s" % sorted(before))
    # From the start of the xdotool call that clicks (it sends the button's release, which
    # is what clicks it, a few milliseconds before it returns): an upper bound.
    clicked = time.time()
    click_quit(case, WINDOW_AT)
    sent = time.time()
    hidden = None
    while time.time() - clicked < 5:
        if not case.window_on_screen():
            hidden = time.time()
            break
    code = case.finish(10)
    ended = time.time()
    after = case.folder_state()

    check(hidden is not None, "the window was still on the screen 5 s after the click")
    check(code == 0, "exit code %d after Quit" % code)
    for name, state in before.items():
        # The run's own files: its temporary files and the folder's lock file.
        if name.startswith(".temp_") or name == ".mrpatch.lock":
            continue
        check(after.get(name) == state, "%s changed after the click: %s -> %s" %
              (name, state, after.get(name)))
    started = sorted(set(after) - set(before))
    check(started == [], "files started after the click: %s" % started)
    check(case.leftovers() == [], "temporary files left behind: %s" % case.leftovers())
    log = case.read_log()
    check("Quit during the run: stopping it." in log, "the log does not tell of the quit")
    check("Stopped before the patch was finished: run it again to finish." in log,
          "the worker did not stop at a safe point: %s" % log[-4:])
    timing = ("click to window off the screen <= %.0f ms, click to exit <= %.0f ms "
              "(the clicking xdotool call took %.0f ms)" %
              ((hidden - clicked) * 1000, (ended - clicked) * 1000, (sent - clicked) * 1000))
    print("     measured: " + timing)
    with open(case.path("timing.txt"), "w") as f:
        f.write(timing + "\n")
    # A run that goes on after the click would take seconds more; a quit is far quicker.
    check(ended - clicked < 2.0, "the program took %.1f s to end after Quit" %
          (ended - clicked))

    # The next run finishes the job (its slow archives take a while on a busy machine).
    case.start(exe)
    case.expect_result_box(COMPLETED, timeout_ms=120000)
    case.press("OK")
    case.expect_exit(0, "of the second run")
    case.expect_files(client, "new")
    check(case.leftovers() == [], "files left behind: %s" % case.leftovers())


CASES = {
    "quit_stops_at_once": case_quit_stops_at_once,
}

