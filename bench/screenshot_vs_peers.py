#!/usr/bin/env python3
"""screenshot beside the usual Linux screenshot tools, on the same window in one run.

Run on a desktop (scripts/testbed python3 bench/screenshot_vs_peers.py, or on your own $DISPLAY):
it starts the fixture application at 1366x741 (the testbed's default 1280x1024 screen narrows it to
1280 wide; `scripts/testbed --screen 1920x1080 ...` keeps it), then times, for the same window,
  - the screenshot request through build/vek-native (the stdio client, round trip: request line out,
    reply line with the Base64 PNG in; the shared helper already running),
  - maim -i <window> <file>       (a new process per capture, as people use it),
  - import -window <window> <file> (ImageMagick),
and prints the median and best times, the PNG sizes, the ratios, and the median stage times of the
screenshot from its trace records on the client's standard error. The three take turns within each
round, so a burst of load on a shared machine falls on all of them alike.
"""
import base64, json, os, statistics, subprocess, sys, tempfile, threading, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("VEK_BUILD_DIR", os.path.join(ROOT, "build"))
ROUNDS = int(os.environ.get("VEK_BENCH_ROUNDS", "20"))


def start_fixture():
    app = subprocess.Popen([os.path.join(BUILD, "tests/fixtures/vek-fixture-app"), "--events", "--no-second-window",
                            "--geometry", "1366x741+0+0"], stdout=subprocess.PIPE, text=True)
    for line in app.stdout:
        if '"ready"' in line:
            return app, json.loads(line)["windows"]["main"]
    raise SystemExit("the fixture application did not start")


class Client:
    def __init__(self):
        self.process = subprocess.Popen([os.path.join(BUILD, "vek-native"), "--timeout-ms", "30000",
                                         "--screenshot-timeout-ms", "30000"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.next = 0
        self.stages = {}  # request id -> [(stage, elapsedMs)]
        self.reader = threading.Thread(target=self.read_stderr, daemon=True)
        self.reader.start()

    def read_stderr(self):
        prefix = b"[vek-screenshot] "
        for line in self.process.stderr:
            if line.startswith(prefix):
                record = json.loads(line[len(prefix):])
                self.stages.setdefault(record["requestId"], []).append((record["stage"], record["elapsedMs"]))

    def request(self, method, params):
        self.next += 1
        rid = str(self.next)
        self.process.stdin.write(json.dumps({"id": rid, "method": method, "params": params}).encode() + b"\n")
        self.process.stdin.flush()
        reply = json.loads(self.process.stdout.readline())
        return rid, reply


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def summary(name, seconds, size):
    print(f"{name:<34} median {statistics.median(seconds) * 1000:7.1f} ms   best {min(seconds) * 1000:7.1f} ms"
          f"   PNG {size / 1024:7.1f} KiB")


def main():
    app, window = start_fixture()
    time.sleep(0.5)  # let the first paint settle; every tool then sees the same pixels
    work = tempfile.mkdtemp()
    try:
        client = Client()
        pid = app.pid
        _, selected = client.request("getApp", {"selector": str(pid)})
        handle = selected["result"]["appHandle"]
        maim_out, import_out = os.path.join(work, "maim.png"), os.path.join(work, "import.png")

        def ours():
            start = time.perf_counter()
            rid, reply = client.request("screenshot", {"appHandle": handle, "windowId": window})
            elapsed = time.perf_counter() - start
            if "result" not in reply:
                raise SystemExit(f"screenshot failed: {reply}")
            return rid, reply["result"], elapsed

        for _ in range(2):  # the first captures warm the helper's caches and the shared memory
            ours()
        times, maim, imagemagick, rids = [], [], [], []
        for _ in range(ROUNDS):
            rid, result, elapsed = ours()
            times.append(elapsed)
            rids.append(rid)
            maim.append(timed(["maim", "-i", str(window), maim_out]))
            imagemagick.append(timed(["import", "-window", str(window), import_out]))
        png_size = len(base64.b64decode(result["data"]))
        size = (result["pixelWidth"], result["pixelHeight"])
        client.process.stdin.close()
        client.process.wait(timeout=30)
        client.reader.join(timeout=5)

        print(f"window {window}: {size[0]}x{size[1]} pixels, {ROUNDS} rounds each")
        summary("screenshot via vek-native (stdio)", times, png_size)
        summary("maim -i", maim, os.path.getsize(maim_out))
        summary("import -window", imagemagick, os.path.getsize(import_out))
        print(f"speed-up over maim: {statistics.median(maim) / statistics.median(times):.1f}x"
              f" (best to best {min(maim) / min(times):.1f}x);"
              f" over import: {statistics.median(imagemagick) / statistics.median(times):.1f}x;"
              f" PNG size / maim's: {png_size / os.path.getsize(maim_out):.2f};"
              f" / import's: {png_size / os.path.getsize(import_out):.2f}")

        # Stage durations from the trace: each <step>.begin to <step>.end, and the whole in the helper.
        durations = {}
        for rid in rids:
            marks = dict()
            for stage, elapsed in client.stages.get(rid, []):
                marks.setdefault(stage, elapsed)
            for step in ("worker", "shareable-content", "capture-config", "capture-image", "png-encode",
                         "postflight", "base64", "response.encode", "response.write"):
                if step + ".begin" in marks and step + ".end" in marks:
                    durations.setdefault(step, []).append(marks[step + ".end"] - marks[step + ".begin"])
            if "response.write.end" in marks:
                durations.setdefault("helper total", []).append(marks["response.write.end"])
        print("median stage times in the helper (ms):")
        for step, values in durations.items():
            print(f"  {step:<18} {statistics.median(values):7.2f}")
    finally:
        app.kill()
        app.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
