#!/usr/bin/env python3
"""typeText and click beside xdotool, on the same fixture window in one run, on a private desktop.

    scripts/testbed python3 bench/input_vs_xdotool.py [build-dir]

Each run is timed from the moment the request is written (or xdotool is started) until
  - "app": the fixture application reports the effect itself (its own event line: the text field's whole
    text, or the check box toggled), and
  - "tree": the effect reads back through the accessibility tree: getState of the window through the same
    build/vek-native client, asked once the request answered (or xdotool exited) and again until the
    text field's value is the whole text (or the check box's value changed). Each getState adds its own
    time (tens of milliseconds here) to both tools alike.
Typing: 200 characters into the fixture's text field; typeText (stdio client, shared helper already
running, default text event interval) with mixed ASCII, accents and one emoji; `xdotool type --delay 0`
with 200 ASCII characters (its usual use), and with the same mixed text (whether every character arrives is
reported). Clicking: the check box, by window-local coordinates (a real pointer click) and by element (its
own press action), against `xdotool mousemove X Y click 1`. The window is in front for every run.
(The tree is not polled with pyatspi while keys arrive: a client without a main loop that reads the tree
while a GTK application broadcasts hundreds of text events stalls on its own D-Bus queue.)
"""
import json
import os
import queue
import statistics
import subprocess
import sys
import threading
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VEK_BUILD_DIR", "build"))
ROUNDS = int(os.environ.get("VEK_BENCH_ROUNDS", "10"))

ASCII = ("The quick brown fox jumps over the lazy dog, 0123456789; " * 4)[:200]
# 200 characters: ASCII, Latin accents and one emoji at the end.
MIXED = ("Grüße aus Köln, señor! Çà et là: déjà vu, naïve café, smørrebrød på Ærø. Ça va très bien! " * 3)[:199]
MIXED += "😀"


class Client:
    def __init__(self):
        self.process = subprocess.Popen([os.path.join(BUILD, "vek-native"), "--timeout-ms", "60000"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.next = 0

    def send(self, method, params):
        self.next += 1
        self.process.stdin.write(json.dumps({"id": str(self.next), "method": method, "params": params}) + "\n")
        self.process.stdin.flush()

    def receive(self):
        reply = json.loads(self.process.stdout.readline())
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply["result"]

    def request(self, method, params):
        self.send(method, params)
        return self.receive()

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def wait_for(condition, seconds=30, interval=0.002):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(interval)
    raise RuntimeError("timed out")


class Fixture:
    """The fixture application with its event lines read on a thread, each stamped when it arrived."""

    def __init__(self):
        self.process = subprocess.Popen([os.path.join(BUILD, "tests/fixtures/vek-fixture-app"), "--events",
                                         "--no-second-window", "--geometry", "480x420+20+20"],
                                        stdout=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        for line in self.process.stdout:
            if '"ready"' in line:
                self.window = json.loads(line)["windows"]["main"]
                break
        else:
            raise SystemExit("the fixture application did not start")
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            self.events.put((time.perf_counter(), json.loads(line)))

    def drain(self):
        while not self.events.empty():
            self.events.get_nowait()

    def wait(self, matches, seconds=20):
        deadline = time.perf_counter() + seconds
        while True:
            stamp, event = self.events.get(timeout=max(0.0, deadline - time.perf_counter()))
            if matches(event):
                return stamp

    def close(self):
        self.process.kill()
        self.process.wait()


def summary(name, results):
    exact = sum(ok for _, _, ok in results)
    if exact == 0:
        print(f"{name:<46} never exact (0/{len(results)})")
        return float("nan"), float("nan")
    app = [seen for seen, _, ok in results if ok]
    tree = [read for _, read, ok in results if ok]
    print(f"{name:<46} app {statistics.median(app) * 1000:6.1f} / {min(app) * 1000:6.1f}"
          f"   tree {statistics.median(tree) * 1000:6.1f} / {min(tree) * 1000:6.1f}   exact {exact}/{len(results)}")
    return statistics.median(app), statistics.median(tree)


def main():
    app = Fixture()
    window = app.window
    client = Client()
    try:
        handle = wait_for(lambda: _try(lambda: client.request("getApp", {"selector": str(app.process.pid)})),
                          interval=0.1)["appHandle"]

        latest = {}

        def records():
            state = latest["state"] = client.request("getState", {"appHandle": handle, "windowId": window, "maxElements": 500,
                                                "maxDepth": 60})
            found = latest["elements"] = {e["identifier"]: e for e in state["elements"]}
            return state, found

        state, found = wait_for(lambda: _try(lambda: (lambda r: r if "feature-check" in r[1] else None)(
            records())), interval=0.1)
        frame = next(w["bounds"] for w in state["windows"] if w["windowId"] == window)

        def value(identifier):
            return records()[1][identifier]["value"]

        def clear():
            if not value("name-entry"):
                return
            client.request("pressKey", {"appHandle": handle, "key": "a", "modifiers": ["control"]})
            client.request("pressKey", {"appHandle": handle, "key": "Delete"})
            app.wait(lambda e: e["event"] == "changed" and e["id"] == "name-entry" and e["text"] == "")
            app.drain()

        def typed(send, text):
            clear()
            start = time.perf_counter()
            send(text)
            try:
                seen = app.wait(lambda e: e["event"] == "changed" and e["id"] == "name-entry" and
                                len(e["text"]) >= len(text), seconds=5) - start
                wait_for(lambda: value("name-entry") == text, seconds=3, interval=0)
                return seen, time.perf_counter() - start, True
            except (queue.Empty, RuntimeError):
                return float("nan"), float("nan"), False

        answered = {"mixed": [], "ascii": []}

        def ours(text):
            start = time.perf_counter()
            client.request("typeText", {"appHandle": handle, "text": text})
            answered["ascii" if text == ASCII else "mixed"].append(time.perf_counter() - start)

        def xdotool(text):
            subprocess.run(["xdotool", "type", "--delay", "0", text], check=True)

        # The field has the keyboard focus from the start; the first round of each warms up.
        runs = {
            "typeText via vek-native (mixed)": [typed(ours, MIXED) for _ in range(ROUNDS + 1)][1:],
            "xdotool type --delay 0 (ASCII)": [typed(xdotool, ASCII) for _ in range(ROUNDS + 1)][1:],
            "typeText via vek-native (ASCII)": [typed(ours, ASCII) for _ in range(ROUNDS)],
            "xdotool type --delay 0 (same mixed text)": [typed(xdotool, MIXED) for _ in range(ROUNDS)],
        }
        print(f"typing 200 characters into a GTK3 text field, {ROUNDS} rounds each (median / best, ms)")
        medians = {}
        for name, results in runs.items():
            medians[name] = summary(name, results)
        ours_name, ascii_name = list(runs)[:2]
        print(f"typeText's own time (request to reply): mixed median {statistics.median(answered['mixed']) * 1000:.1f}"
              f" ms, ASCII median {statistics.median(answered['ascii']) * 1000:.1f} ms")
        print(f"typeText speed-up over xdotool's ASCII run: app {medians[ascii_name][0] / medians[ours_name][0]:.1f}x,"
              f" tree {medians[ascii_name][1] / medians[ours_name][1]:.1f}x")

        x, y, w, h = found["feature-check"]["bounds"]
        x, y = x + w / 2, y + h / 2
        local = {"appHandle": handle, "windowId": window, "x": x - frame["x"], "y": y - frame["y"]}

        def by_element():
            # The snapshot of the last read (each read replaces the one before).
            return {"appHandle": handle, "snapshotId": latest["state"]["snapshotId"],
                    "elementIndex": latest["elements"]["feature-check"]["index"]}

        def clicked(send):
            before = value("feature-check")
            app.drain()
            start = time.perf_counter()
            send()
            seen = app.wait(lambda e: e["event"] == "toggled" and e["id"] == "feature-check") - start
            wait_for(lambda: value("feature-check") != before, seconds=10, interval=0)
            return seen, time.perf_counter() - start, True

        def xdotool_click():
            subprocess.run(["xdotool", "mousemove", str(round(x)), str(round(y)), "click", "1"], check=True)

        clicks = {
            "click via vek-native, coordinates (pointer)":
                [clicked(lambda: client.request("click", local)) for _ in range(ROUNDS + 1)][1:],
            "click via vek-native, element (press action)":
                [clicked(lambda: client.request("click", by_element())) for _ in range(ROUNDS + 1)][1:],
            "xdotool mousemove X Y click 1": [clicked(xdotool_click) for _ in range(ROUNDS + 1)][1:],
        }
        print(f"clicking the check box until its state changes, {ROUNDS} rounds each (median / best, ms)")
        for name, results in clicks.items():
            summary(name, results)
    finally:
        client.close()
        app.close()


def _try(call):
    try:
        return call()
    except RuntimeError:
        return None


if __name__ == "__main__":
    main()
