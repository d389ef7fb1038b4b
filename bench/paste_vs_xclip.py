#!/usr/bin/env python3
"""A 1 MiB paste into a GTK text view through build/vek-native, beside xclip moving the same megabyte.

Run on a desktop (scripts/testbed python3 bench/paste_vs_xclip.py, or on your own $DISPLAY): it starts the
fixture application, focuses its notes area (a GtkTextView) and then, in turns within each round so that
a burst of load on a shared machine falls on both alike, times
  - xclip: `xclip -selection clipboard -i` taking the clipboard with the megabyte, then
    `xclip -selection clipboard -o` reading it all back: the raw transfer through the X server;
  - paste: the paste request through the stdio client (round trip: request line out, reply line in; the
    shared helper already running), which saves the user's clipboard, publishes the megabyte, presses the
    application's Edit > Paste through accessibility, waits until the application has read it and
    restores the user's clipboard.
Before each paste the user's clipboard is a short text (set by xclip, not timed) and the notes area is
emptied (setValue, not timed); after the run the user's text must read back and the application must
have received the whole megabyte each time.
"""
import json, os, statistics, subprocess, threading, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("VEK_BUILD_DIR", os.path.join(ROOT, "build"))
ROUNDS = int(os.environ.get("VEK_BENCH_ROUNDS", "15"))
MEGABYTE = "".join(("\n" if i % 80 == 0 else "x") for i in range(1 << 20))
USER_TEXT = "the user's own clipboard"


class Fixture:
    def __init__(self):
        self.process = subprocess.Popen([os.path.join(BUILD, "tests/fixtures/vek-fixture-app"), "--events",
                                         "--no-second-window", "--geometry", "600x500+0+0"],
                                        stdout=subprocess.PIPE, text=True)
        self.pasted = []  # lengths of what Edit > Paste received
        self.ready = threading.Event()
        self.lock = threading.Condition()
        # Every change reports the whole text: read continuously, or the application blocks on its pipe.
        threading.Thread(target=self.read, daemon=True).start()
        if not self.ready.wait(30):
            raise SystemExit("the fixture application did not start")

    def read(self):
        for line in self.process.stdout:
            event = json.loads(line)
            if event["event"] == "ready":
                self.window = event["windows"]["main"]
                self.ready.set()
            elif event["event"] == "pasted":
                with self.lock:
                    self.pasted.append(len(event["text"].encode()))
                    self.lock.notify_all()


class Client:
    def __init__(self):
        self.process = subprocess.Popen([os.path.join(BUILD, "vek-native"), "--timeout-ms", "60000",
                                         "--max-request-bytes", str(4 << 20)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.next = 0

    def request(self, method, params):
        self.next += 1
        line = json.dumps({"id": str(self.next), "method": method, "params": params}).encode() + b"\n"
        self.process.stdin.write(line)
        self.process.stdin.flush()
        reply = json.loads(self.process.stdout.readline())
        if "result" not in reply:
            raise SystemExit(f"{method} failed: {reply.get('error')}")
        return reply["result"]


def xclip_set(text):
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(), check=True)


def xclip_get():
    return subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, check=True,
                          timeout=30).stdout


def main():
    app = Fixture()
    client = Client()
    try:
        handle = client.request("getApp", {"selector": str(app.process.pid)})["appHandle"]
        state = client.request("getState", {"appHandle": handle, "windowId": app.window, "maxElements": 500,
                                            "maxDepth": 60})
        notes = next(e for e in state["elements"] if e["identifier"] == "notes-text")
        target = {"appHandle": handle, "snapshotId": state["snapshotId"], "elementIndex": notes["index"]}
        client.request("click", dict(target, modifiers=["shift"]))  # a real click: the keyboard focus
        paste = {"appHandle": handle, "text": MEGABYTE, "maxClipboardBytes": 4 << 20, "pasteReadTimeoutMs": 30000,
                 "maxElements": 500, "maxDepth": 60}

        def one_paste():
            client.request("setValue", dict(target, value=""))
            xclip_set(USER_TEXT)
            expected = len(app.pasted) + 1
            start = time.perf_counter()
            client.request("paste", paste)
            elapsed = time.perf_counter() - start
            with app.lock:
                app.lock.wait_for(lambda: len(app.pasted) >= expected, 60)
            return elapsed

        def one_xclip():
            start = time.perf_counter()
            xclip_set(MEGABYTE)
            # xclip -i returns once it forked into the background, which may be before its child owns the
            # clipboard: the megabyte is set once another program reads it back.
            for _ in range(100):
                size = len(xclip_get())
                if size == len(MEGABYTE):
                    break
            elapsed = time.perf_counter() - start
            if size != len(MEGABYTE):
                raise SystemExit(f"xclip read back {size} bytes")
            return elapsed

        one_paste(), one_xclip()  # warm-up: the helper's caches, the menu's accessibility objects
        pastes, xclips = [], []
        for _ in range(ROUNDS):
            xclips.append(one_xclip())
            pastes.append(one_paste())
        restored = xclip_get().decode()
        whole = all(size == len(MEGABYTE) for size in app.pasted)
        print(f"1 MiB of text, {ROUNDS} rounds each (median, best):")
        print(f"  xclip set + get          {statistics.median(xclips) * 1000:7.1f} ms  {min(xclips) * 1000:7.1f} ms")
        print(f"  paste via vek-native     {statistics.median(pastes) * 1000:7.1f} ms  {min(pastes) * 1000:7.1f} ms")
        print(f"  paste / xclip (median)   {statistics.median(pastes) / statistics.median(xclips):7.2f}")
        print(f"  every paste received whole: {whole}; the user's clipboard afterwards: {restored!r}")
        if not whole or restored != USER_TEXT:
            raise SystemExit(1)
    finally:
        client.process.stdin.close()
        client.process.wait(timeout=30)
        app.process.kill()
        app.process.wait()


if __name__ == "__main__":
    main()
