#!/usr/bin/python3
"""Debian's Chromium, headless, driven over the DevTools protocol for the end-to-end tests.

The protocol runs over a pipe (--remote-debugging-pipe: the browser reads commands on
descriptor 3 and answers on 4, each message JSON ended by a NUL byte), so no port is
opened and nothing beyond Python's own library is needed. One page, WIDTHxHEIGHT.

Commands come on standard input and answers go to standard output, one JSON object a
line each:

  {"navigate": URL}        -> {"ok": true} once the page has loaded
  {"eval": EXPRESSION}     -> {"value": ...} (the result, by value) or {"error": "..."}
  {"screenshot": PATH}     -> {"ok": true, "bytes": N}, a PNG of the viewport

At the start it writes {"ready": true, "product": "Chrome/..."}; it ends, and ends the
browser, when standard input closes.
"""

import argparse
import base64
import json
import os
import shutil
import signal
import sys
import tempfile


class DevTools:
    """The browser's end of the pipe: numbered commands and their answers; events that
    come meanwhile are kept apart."""

    def __init__(self, send_fd, receive_fd):
        self.send_fd = send_fd
        self.receive_fd = receive_fd
        self.pending = b""
        self.next_id = 0
        self.events = []

    def _message(self):
        while b"\0" not in self.pending:
            chunk = os.read(self.receive_fd, 1 << 20)
            if not chunk:
                raise RuntimeError("the browser closed its DevTools pipe")
            self.pending += chunk
        raw, _, self.pending = self.pending.partition(b"\0")
        return json.loads(raw)

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self.send_fd, data):]
        while True:
            m = self._message()
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error'].get('message')}")
                return m.get("result", {})
            if "method" in m:
                self.events.append(m)

    def wait_event(self, method, session):
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == method and e.get("sessionId") == session:
                    return self.events.pop(i)
            self.events.append(self._message())


def start_browser(profile, width, height):
    commands_r, commands_w = os.pipe()
    answers_r, answers_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            # Moved out of the way first: the pipe's own descriptors may be 3 or 4.
            r, w = os.dup(commands_r), os.dup(answers_w)
            os.dup2(r, 3)
            os.dup2(w, 4)
            devnull = os.open(os.devnull, os.O_RDWR)
            os.dup2(devnull, 0)
            os.dup2(devnull, 1)  # standard output is the test's
            os.dup2(devnull, 2)  # its complaints about the missing system bus
            os.closerange(5, 1 << 16)
            os.execvp("chromium", [
                "chromium", "--headless", "--remote-debugging-pipe",
                # As root a sandbox cannot be made; the test's pages are its own.
                "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--hide-scrollbars", f"--window-size={width},{height}", f"--user-data-dir={profile}",
                "about:blank",
            ])
        finally:
            os._exit(127)
    os.close(commands_r)
    os.close(answers_w)
    return pid, DevTools(commands_w, answers_r)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--size", default="1000x1300", help="WIDTHxHEIGHT of the page")
    args = p.parse_args()
    width, height = (int(n) for n in args.size.split("x"))
    if shutil.which("chromium") is None:
        print("browser.py: chromium is missing; as root, run: apt-get install chromium", file=sys.stderr)
        sys.exit(2)

    profile = tempfile.mkdtemp(prefix="morvane-chromium-")
    pid, tools = start_browser(profile, width, height)
    try:
        product = tools.call("Browser.getVersion").get("product", "")
        target = tools.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = tools.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        tools.call("Page.enable", session=session)
        tools.call("Emulation.setDeviceMetricsOverride",
                   {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False}, session=session)
        print(json.dumps({"ready": True, "product": product}), flush=True)

        for line in sys.stdin:
            command = json.loads(line)
            try:
                if "navigate" in command:
                    tools.events.clear()
                    tools.call("Page.navigate", {"url": command["navigate"]}, session=session)
                    tools.wait_event("Page.loadEventFired", session)
                    answer = {"ok": True}
                elif "eval" in command:
                    r = tools.call("Runtime.evaluate", {"expression": command["eval"], "returnByValue": True,
                                                        "awaitPromise": True}, session=session)
                    if "exceptionDetails" in r:
                        answer = {"error": r["exceptionDetails"].get("exception", {}).get("description", "exception")}
                    else:
                        answer = {"value": r.get("result", {}).get("value")}
                elif "screenshot" in command:
                    png = base64.b64decode(tools.call("Page.captureScreenshot", {"format": "png"},
                                                      session=session)["data"])
                    with open(command["screenshot"], "wb") as f:
                        f.write(png)
                    answer = {"ok": True, "bytes": len(png)}
                else:
                    answer = {"error": "unknown command"}
            except RuntimeError as e:
                answer = {"error": str(e)}
            print(json.dumps(answer), flush=True)
    finally:
        try:
            tools.call("Browser.close")
        except Exception:
            os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
