#!/usr/bin/env python3
"""getState against a Python AT-SPI walk, side by side in one run, on a private desktop.

    scripts/testbed python3 bench/get_state_vs_pyatspi.py [build-dir]

1. gtk3-widget-factory's tree: getState with details=true (whole application) through build/vek-native,
   and a pyatspi walk that reads the same facts node by node (role, name, description, states, screen
   extents, action names, text, value, accessible id, attributes, children). p50 and p99 of each.
2. The fixture application with a generated window of about 1500 accessible objects: getState of that
   window, beside a pyatspi walk of it.
3. The shared helper's resident memory after 10 and after 100 snapshots.
With 1 and 2, the CPU time the helper and the application spent on our snapshots (from /proc).
"""
import json
import os
import statistics
import subprocess
import sys
import time

import pyatspi

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def report(name, seconds, extra=""):
    print("%-44s p50 %7.1f ms  p99 %7.1f ms  (n=%d)%s" % (
        name, 1000 * statistics.median(seconds), 1000 * percentile(seconds, 0.99), len(seconds), extra))


class Client:
    def __init__(self):
        self.process = subprocess.Popen([os.path.join(build, "vek-native"), "--timeout-ms", "60000"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.next = 0

    def request(self, method, params):
        self.next += 1
        self.process.stdin.write(json.dumps({"id": str(self.next), "method": method, "params": params}) + "\n")
        self.process.stdin.flush()
        reply = json.loads(self.process.stdout.readline())
        if "error" in reply:
            raise RuntimeError("%s: %s" % (method, reply["error"]))
        return reply["result"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def wait_for(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise RuntimeError("timed out")


def application(pid):
    def find():
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            child = desktop.getChildAtIndex(i)
            if child is not None and child.get_process_id() == pid and child.childCount > 0:
                return child
        return None
    return wait_for(find)


def walk(root):
    """Reads what a detailed snapshot shows, one node at a time (the usual AT-SPI client)."""
    count = 0
    stack = [root]
    while stack:
        node = stack.pop()
        count += 1
        node.getRole()
        node.name
        node.description
        node.getState().getStates()
        node.accessibleId
        node.getAttributes()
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
            text = node.queryText()
            text.getText(0, -1)
            text.caretOffset
        except NotImplementedError:
            pass
        try:
            node.queryValue().currentValue
        except NotImplementedError:
            pass
        stack.extend(node[i] for i in range(node.childCount - 1, -1, -1))
    return count


def helper_pid():
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if len(args) > 1 and args[0].split(b"/")[-1] in (b"vek-native", b"vek-native-helper") and \
                b"--serve" in args[1:]:
            return int(pid)
    return None


def cpu_ms(pid):
    """User and system CPU time of a process so far (in clock ticks of 10 ms: sums over many rounds)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")


class CpuSplit:
    """The CPU time the helper and the application spend on our snapshots alone (not on the pyatspi walks)."""

    def __init__(self, app_pid):
        self.pids = (helper_pid(), app_pid)
        self.totals = [0.0, 0.0]
        self.rounds = 0

    def measure(self, call):
        before = [cpu_ms(pid) for pid in self.pids]
        result = call()
        for i, pid in enumerate(self.pids):
            self.totals[i] += cpu_ms(pid) - before[i]
        self.rounds += 1
        return result

    def __str__(self):
        return "CPU per snapshot: helper %.1f ms, application %.1f ms" % (
            self.totals[0] / self.rounds, self.totals[1] / self.rounds)


def helper_rss_kb():
    pid = helper_pid()
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (OSError, TypeError):
        pass
    return None


def main():
    client = Client()
    factory = subprocess.Popen(["gtk3-widget-factory"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fixture = subprocess.Popen([os.path.join(build, "tests/fixtures/vek-fixture-app"), "--events", "--generated", "498",
                                "--second-title", "Generated"], stdout=subprocess.PIPE, text=True)
    try:
        root = application(factory.pid)
        handle = client.request("getApp", {"selector": str(factory.pid)})["appHandle"]
        wait_for(lambda: client.request("listWindows", {"appHandle": handle}))
        params = {"appHandle": handle, "maxElements": 10000, "maxDepth": 100, "details": True}
        for _ in range(3):
            state = client.request("getState", params)
            walk(root)
        ours, theirs = [], []
        split = CpuSplit(factory.pid)
        for _ in range(30):
            start = time.perf_counter()
            state = split.measure(lambda: client.request("getState", params))
            ours.append(time.perf_counter() - start)
            start = time.perf_counter()
            nodes = walk(root)
            theirs.append(time.perf_counter() - start)
        lines = state["tree"].count("\n") + 1
        print("gtk3-widget-factory: %d AT-SPI nodes walked, %d snapshot lines, %d indexed elements" % (
            nodes, lines, len(state["elements"])))
        report("getState details=true (vek-native)", ours)
        report("pyatspi walk of the same attributes", theirs)
        print("%-44s %.1fx" % ("speed-up (p50)", statistics.median(theirs) / statistics.median(ours)))
        print(split)

        for line in fixture.stdout:
            if '"ready"' in line:
                windows = json.loads(line)["windows"]
                break
        fixture_handle = client.request("getApp", {"selector": str(fixture.pid)})["appHandle"]
        generated = {"appHandle": fixture_handle, "windowId": windows["second"], "maxElements": 10000,
                     "maxDepth": 100, "details": True}
        client.request("getState", generated)
        window = wait_for(lambda: next((w for w in application(fixture.pid) if w is not None and
                                        w.name == "Generated"), None))
        times, walks = [], []
        split = CpuSplit(fixture.pid)
        for _ in range(30):
            start = time.perf_counter()
            state = split.measure(lambda: client.request("getState", generated))
            times.append(time.perf_counter() - start)
            start = time.perf_counter()
            objects = walk(window)
            walks.append(time.perf_counter() - start)
        report("getState of the generated window", times, "  %d AT-SPI objects, %d elements, %d lines" % (
            objects, len(state["elements"]), state["tree"].count("\n") + 1))
        report("pyatspi walk of the generated window", walks)
        print(split)

        for _ in range(10):
            client.request("getState", params)
        after10 = helper_rss_kb()
        for _ in range(90):
            client.request("getState", params)
        after100 = helper_rss_kb()
        print("shared helper RSS after 10 snapshots: %s KiB, after 100: %s KiB" % (after10, after100))
    finally:
        client.close()
        factory.terminate()
        fixture.terminate()


if __name__ == "__main__":
    main()
