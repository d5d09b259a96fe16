#!/usr/bin/python3
"""An event-stream client on Debian's aiohttp, for the end-to-end tests.

Opens one or more streams of server-sent events on URL and writes what it gets to
standard output, one JSON object a line, flushed at once:

  {"stream": i, "status": 200, "headers": {"content-type": ...}}   the answer's head
  {"stream": i, "id": ..., "event": ..., "data": ...}              one event
  {"stream": i, "comments": n}                                     comment lines so far
  {"stream": i, "end": true}                                       the service closed it
  {"stream": i, "error": "..."}                                    it failed
  {"held": k}                                                      reading stopped (--hold-after)

Events are parsed as an EventSource parses them (the HTML standard's rules: fields
"id", "event" and "data", one leading blank after the colon dropped, comment lines,
dispatch at an empty line, CR, LF or CRLF line ends). With --hold-after K every stream
stops reading once it has K events and reads on when a line comes on standard input;
the client ends when standard input closes or every stream has ended.
"""

import argparse
import asyncio
import json
import os
import socket
import sys

try:
    import aiohttp
except ImportError:
    print("sse_client.py: python3-aiohttp is missing; as root, run: apt-get install python3-aiohttp", file=sys.stderr)
    sys.exit(2)


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class EventParser:
    """The event-stream interpretation of the HTML standard, fed bytes as they come."""

    def __init__(self):
        self.pending = b""
        self.data = []
        self.event = ""
        self.last_id = ""
        self.comments = 0

    def feed(self, chunk):
        """The events that `chunk` completes, as (id, type, data) tuples."""
        self.pending += chunk
        events = []
        while True:
            cut = min((i for i in (self.pending.find(b"\r"), self.pending.find(b"\n")) if i >= 0), default=-1)
            if cut < 0:
                return events
            # A CR at the end may be the first half of a CRLF that has not come yet.
            if self.pending[cut:cut + 1] == b"\r" and cut + 1 == len(self.pending):
                return events
            line = self.pending[:cut].decode("utf-8", "replace")
            step = 2 if self.pending[cut:cut + 2] == b"\r\n" else 1
            self.pending = self.pending[cut + step:]
            event = self.line(line)
            if event is not None:
                events.append(event)

    def line(self, line):
        if line == "":
            if not self.data:
                self.event = ""
                return None
            event = (self.last_id, self.event or "message", "\n".join(self.data))
            self.data, self.event = [], ""
            return event
        if line.startswith(":"):
            self.comments += 1
            return None
        name, colon, value = line.partition(":")
        if colon and value.startswith(" "):
            value = value[1:]
        if name == "data":
            self.data.append(value)
        elif name == "event":
            self.event = value
        elif name == "id" and "\0" not in value:
            self.last_id = value
        return None


async def one_stream(session, index, args, held, resume):
    headers = {"Accept": "text/event-stream", "Cache-Control": "no-cache"}
    if args.last_event_id is not None:
        headers["Last-Event-ID"] = args.last_event_id
    try:
        async with session.get(args.url, headers=headers) as response:
            emit({"stream": index, "status": response.status,
                  "headers": {k.lower(): v for k, v in response.headers.items()}})
            if response.status != 200:
                emit({"stream": index, "body": (await response.read()).decode("utf-8", "replace")})
                return
            parser = EventParser()
            count = 0
            comments = 0
            while True:
                if args.hold_after is not None and count >= args.hold_after and not resume.is_set():
                    held.append(index)
                    if len(held) == args.streams:
                        emit({"held": count})
                    await resume.wait()
                chunk = await response.content.readany()
                if not chunk:
                    break
                for event_id, kind, data in parser.feed(chunk):
                    count += 1
                    emit({"stream": index, "id": event_id, "event": kind, "data": data})
                if parser.comments != comments:
                    comments = parser.comments
                    emit({"stream": index, "comments": comments})
            emit({"stream": index, "end": True})
    except Exception as e:  # every failure is the test's to judge
        emit({"stream": index, "error": f"{type(e).__name__}: {e}"})


def connector(receive_buffer):
    """aiohttp's connector; with `receive_buffer`, its sockets get that SO_RCVBUF before
    they connect, so that the window is small from the handshake on (set later, a window
    scaled for a large buffer shrinks to updates too small to send, and the stream
    crawls on the sender's zero-window probes)."""
    if not receive_buffer:
        return aiohttp.TCPConnector(limit=0, force_close=True)

    class SmallWindow(aiohttp.TCPConnector):
        # The hook through which aiohttp 3.8 (Debian 12's) connects.
        async def _wrap_create_connection(self, factory, host, port, *, req, timeout, family=0, **kwargs):
            sock = socket.socket(family or socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            sock.setblocking(False)
            loop = asyncio.get_running_loop()
            await asyncio.wait_for(loop.sock_connect(sock, (host, port)), timeout.sock_connect)
            return await loop.create_connection(factory, sock=sock)

    return SmallWindow(limit=0, force_close=True)


async def watch_input(resume):
    """Sets `resume` at the first line of standard input; returns when it closes."""
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        resume.set()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("url")
    p.add_argument("--streams", type=int, default=1)
    p.add_argument("--last-event-id")
    p.add_argument("--hold-after", type=int)
    p.add_argument("--receive-buffer", type=int, default=0, help="SO_RCVBUF in bytes")
    p.add_argument("--read-buffer", type=int, default=2 ** 16, help="aiohttp's read_bufsize")
    args = p.parse_args()

    resume = asyncio.Event()
    held = []
    # No limit on connections per host (aiohttp's default is 100; see connector), no
    # total time-out: a stream lives until the service ends it.
    timeout = aiohttp.ClientTimeout(total=None, sock_connect=5)
    async with aiohttp.ClientSession(connector=connector(args.receive_buffer), timeout=timeout, read_bufsize=args.read_buffer) as session:
        streams = asyncio.gather(*(one_stream(session, i, args, held, resume) for i in range(args.streams)))
        stdin = asyncio.ensure_future(watch_input(resume))
        done, _ = await asyncio.wait([streams, stdin], return_when=asyncio.FIRST_COMPLETED)
        if streams not in done:
            streams.cancel()
            try:
                await streams
            except asyncio.CancelledError:
                pass
    # The thread blocked in readline must not hold the exit.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
