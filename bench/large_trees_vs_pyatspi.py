#!/usr/bin/env python3
"""getState on large trees, bounded by maxElements/maxDepth, beside a Python AT-SPI walk bounded the same way.

    scripts/testbed /usr/bin/python3 bench/large_trees_vs_pyatspi.py [build-dir]

Two applications, one run:
1. LibreOffice Calc on a new sheet (fresh profile in a temporary directory): the sheet manages 2^31-1
   descendant cells.
2. Chromium through launchApp on tests/e2e/apps/form_page.html, whose list has 3000 items.

For each pair of limits, getState of the application through build/vek-native and a pyatspi walk of the
same application that reads what a snapshot shows (role, name, description, states, screen extents, action
names, text, value) node by node, depth first, stopping at the same element count and depth. A child
list of an object that manages its descendants is read one index at a time, as the usual client does
(it never asks GetChildren of it, which hangs the application). p50 and max of ROUNDS rounds; every
getState must answer within the helper's AX timeout (30 s).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from get_state_vs_pyatspi import Client, wait_for  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROUNDS = 10
AX_TIMEOUT_S = 30.0
LIMITS = [(400, 60), (1500, 60), (10000, 8), (10000, 100)]


def bounded_walk(root, max_elements, max_depth):
    """Nodes read, depth first, stopping at max_elements nodes and below max_depth."""
    count = 0
    stack = [(root, 0)]
    while stack and count < max_elements:
        node, depth = stack.pop()
        if node is None:
            continue
        count += 1
        node.getRole()
        node.name
        node.description
        states = node.getState()
        try:
            node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        except NotImplementedError:
            pass
        try:
            action = node.queryAction()
            [action.getName(i) for i in range(action.nActions)]
        except NotImplementedError:
            pass
        try:
            node.queryText().getText(0, -1)
        except NotImplementedError:
            pass
        try:
            node.queryValue().currentValue
        except NotImplementedError:
            pass
        if depth >= max_depth:
            continue
        # Only as many children as the element budget can still take: a sheet counts 2^31-1.
        wanted = min(node.childCount, max_elements - count)
        stack.extend((node.getChildAtIndex(i), depth + 1) for i in range(wanted - 1, -1, -1))
    return count


def application_by_pid(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        child = desktop.getChildAtIndex(i)
        if child is not None and child.get_process_id() == pid and child.childCount > 0:
            return child
    return None


def measure(client, name, handle, root):
    for max_elements, max_depth in LIMITS:
        params = {"appHandle": handle, "maxElements": max_elements, "maxDepth": max_depth}
        client.request("getState", params)  # warm: the first read of a window sets up its caches
        ours, theirs = [], []
        for _ in range(ROUNDS):
            start = time.perf_counter()
            state = client.request("getState", params)
            ours.append(time.perf_counter() - start)
            start = time.perf_counter()
            nodes = bounded_walk(root, max_elements, max_depth)
            theirs.append(time.perf_counter() - start)
        print("%-9s maxElements %5d maxDepth %3d | getState p50 %7.1f ms max %7.1f ms, %4d elements, %5d lines%s"
              " | pyatspi p50 %7.1f ms, %5d nodes" % (
                  name, max_elements, max_depth, 1000 * statistics.median(ours), 1000 * max(ours),
                  len(state["elements"]), state["tree"].count("\n") + 1,
                  ", truncated" if state.get("truncated") else "", 1000 * statistics.median(theirs), nodes))
        if max(ours) >= AX_TIMEOUT_S:
            print("  the AX timeout (%.0f s) did not hold" % AX_TIMEOUT_S)


def main():
    directory = tempfile.mkdtemp(prefix="vek-bench-")
    applications = os.path.join(directory, "data", "applications")
    os.makedirs(applications)
    # Chromium as root starts only without its sandbox; the helper never adds that itself.
    with open(os.path.join(applications, "vek-bench-chromium.desktop"), "w") as entry:
        entry.write("[Desktop Entry]\nType=Application\nName=Vek Bench Chromium\nExec=chromium --no-sandbox "
                    "--no-first-run --no-default-browser-check --password-store=basic --user-data-dir=%s "
                    "file://%s\n" % (os.path.join(directory, "chromium"),
                                     os.path.join(source, "tests/e2e/apps/form_page.html")))
    os.environ["XDG_DATA_HOME"] = os.path.join(directory, "data")
    client = Client()
    calc = subprocess.Popen(["libreoffice", "--calc", "--norestore", "--nologo",
                             "-env:UserInstallation=file://%s/calc" % directory],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    chromium_pid = None
    try:
        def calc_ready():
            try:
                return calc_handle()
            except RuntimeError:
                return None  # not on the bus yet, or a tree that changed while it was read

        def calc_handle():
            for application in client.request("listApps", {}):
                if application.get("name") == "LibreOffice Calc":
                    handle = client.request("getApp", {"selector": str(application["pid"])})["appHandle"]
                    state = client.request("getState", {"appHandle": handle, "maxElements": 1500, "maxDepth": 60})
                    if "AXCell" in state["tree"]:
                        return handle, application["pid"]
            return None
        handle, pid = wait_for(calc_ready, 180)
        measure(client, "Calc", handle, wait_for(lambda: application_by_pid(pid)))

        handle = client.request("getApp", {"selector": "vek-bench-chromium.desktop"})["appHandle"]
        chromium_pid = client.request("launchApp", {"appHandle": handle})["pid"]
        def page_ready():
            try:
                return "Row 3000" in client.request(
                    "getState", {"appHandle": handle, "maxElements": 10000, "maxDepth": 100})["tree"]
            except RuntimeError:
                return False
        wait_for(page_ready, 180)
        measure(client, "Chromium", handle, wait_for(lambda: application_by_pid(chromium_pid)))
    finally:
        client.close()
        calc.terminate()
        if chromium_pid:
            os.kill(chromium_pid, 15)


if __name__ == "__main__":
    main()
