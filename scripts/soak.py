"""The inside of scripts/soak: starts the service, drives the load, samples the process
and checks the result. Runs only inside the private network namespace that
scripts/soak makes; every address it uses is on loopback and frames go out with TTL 0.

Timeline (seconds after the load starts, T = 60 * minutes):
  0 .. 60   warm-up: the whole mix, its first hostile round included, so that the
            reference at its end holds what the service needs under the mix
  15, 75..  a hostile round each minute that leaves time to settle before T
  T         the load stops; descriptors and threads must come back to the baseline
            taken before the load; the service is stopped with SIGTERM

Every loop is bounded by T or by a count; every wait has a time limit.
"""

import argparse
import asyncio
import ctypes
import fcntl
import json
import multiprocessing
import os
import random
import re
import resource
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

GROUP = ("239.34.0.68", 12068)  # the service's defaults, inside the namespace
HTTP = ("127.0.0.1", 9090)

WARMUP_S = 60
FIRST_ROUND_S = 15  # the first round and its settling end well inside the warm-up
SAMPLE_S = 2.0
SETTLE_S = 10  # after a hostile round, before its samples count again
ROUND_ROOM_S = 45  # a round starts only if it and its settling end before T
RSS_GROWTH_LIMIT_KB = 1024
ANSWER_TIMEOUT_S = 30
# The soft descriptor limit systemd gives a service that sets none; the pressure
# round opens more connections than that.
SERVICE_NOFILE = 1024

# Polling clients: (connection, HTTP version, requests per second).
POLLERS = [
    ("keep", "1.1", 1), ("keep", "1.1", 2), ("keep", "1.1", 5), ("keep", "1.1", 10),
    ("fresh", "1.1", 1), ("fresh", "1.1", 4), ("fresh", "1.1", 10), ("fresh", "1.0", 3),
]
FRAMES_PER_S = 50
BURST_EVERY_S = 10
BURST_FRAMES = 20
BURST_SPACING_S = 0.001

# One hostile round.
SLOW_FINISHERS = 10  # trickle a whole head within about 3 s: answered
SLOW_STALLERS = 10  # trickle part of a head, then nothing: closed at 10 s
NEAR_LIMIT_HEADS = 200  # each about 1 MiB, just under the limit: answered
NEAR_LIMIT_PARALLEL = 4
OVER_LIMIT_HEADS = 4  # just over the limit: 431
HEAD_LIMIT = 1_048_576 + 4_096
RESETS = 60  # a third each: reset at once, mid-head, after a whole request
PRESSURE_EXTRA = 200  # connections beyond the service's descriptor limit
PRESSURE_HOLD_S = 6

# The tests' distinct-fields frame; each frame carries its sequence number in
# time_date_seconds (offset 12) and its low byte in life_b (offset 0).
EXAMPLE_FRAME = bytes.fromhex(
    "2A010A141E283200000012676553F100800034041234ABCD6553F0FF4000090C"
    "41480000010E000380000001FF0001000102030400010002000300044251786C"
    "409CEE63")
assert len(EXAMPLE_FRAME) == 68

FRAME_LINE = re.compile(rb'msg="Received SensorbusStsM packet: &\{LifeB:(\d+) .*? TimeDateSeconds:(\d+) ')
HANDLING_LINE = re.compile(rb'msg="Handling GET (\S+) from (\S+)"')
TROUBLE_LINE = re.compile(rb'^time="[^"]*" level=(error|fatal) ')


def say(*args):
    print("soak:", *args, flush=True)


class Tally:
    """What the load did, as the clients saw it. Filled by the event loop; the frame
    fields once the frame sender's process has finished."""

    def __init__(self):
        self.answered = {}  # request target -> peer address the service should log
        self.polls = 0
        self.poll_errors = {}  # kind -> count
        self.bad_answers = []
        self.anomalies = []  # hostile clients that saw what the service must not do
        self.over_limit_431 = 0
        self.frames_sent = set()  # sequence numbers, known once the sender is done
        self.frame_send_errors = 0
        self.rounds = []  # (start, end) seconds after t0

    def error(self, kind):
        self.poll_errors[kind] = self.poll_errors.get(kind, 0) + 1


# ----------------------------------------------------------------------------------
# The service process.

def proc_sample(pid):
    """(resident kB, open descriptors, threads, CPU seconds) of the process."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return rss, fds, threads, cpu


def udp_rcvbuf_errors():
    """The namespace's count of datagrams dropped at a full socket receive buffer; only
    the service receives UDP here."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def start_service(binary, log_path):
    """The service with its defaults, and `cat` writing its standard error to the log
    file through a 1 MiB pipe, as a journal would read it: a disk busy with other
    work then does not stall the service's log writes (and with them its receive
    task, whose socket buffer holds only a few frames)."""
    libc = ctypes.CDLL(None, use_errno=True)

    def child_setup():
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(SERVICE_NOFILE, hard), hard))
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: never outlive the soak

    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}
    read_end, write_end = os.pipe()
    try:
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 1 << 20)
    except OSError:
        pass  # the system's default pipe size then
    with open(log_path, "wb") as log:
        writer = subprocess.Popen(["cat"], stdin=read_end, stdout=log, close_fds=True)
    service = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=write_end, env=env, preexec_fn=child_setup, close_fds=True)
    os.close(read_end)
    os.close(write_end)
    return service, writer


class Sampler(threading.Thread):
    """Samples the service every SAMPLE_S seconds into the CSV, labelled with the phase
    the load is in."""

    def __init__(self, pid, csv_path, t0, tally, frames_sent):
        super().__init__(daemon=True)
        self.pid, self.t0, self.tally, self.frames_sent = pid, t0, tally, frames_sent
        self.phase = "warmup"
        self.rows = []
        self.stop = threading.Event()
        self.csv = open(csv_path, "w", buffering=1)
        self.csv.write("seconds,phase,rss_kb,fds,threads,cpu_seconds,frames_sent,answered\n")
        self.lock = threading.Lock()

    def sample(self, phase=None):
        rss, fds, threads, cpu = proc_sample(self.pid)
        at = time.monotonic() - self.t0
        phase = phase or self.phase
        if phase == "warmup" and at >= WARMUP_S:
            phase = "steady"
        row = (round(at, 1), phase, rss, fds, threads, cpu, self.frames_sent.value, len(self.tally.answered))
        with self.lock:
            self.rows.append(row)
            self.csv.write("%.1f,%s,%d,%d,%d,%.2f,%d,%d\n" % row)
        return row

    def run(self):
        next_at = time.monotonic()
        while not self.stop.is_set():
            self.sample()
            next_at += SAMPLE_S
            self.stop.wait(max(0.0, next_at - time.monotonic()))


# ----------------------------------------------------------------------------------
# Frames.

def frame_sender(sent, t0, end, stop, result):
    """FRAMES_PER_S on a fixed schedule, and every BURST_EVERY_S a burst of
    BURST_FRAMES one millisecond apart, until `end` (monotonic) or `stop`. Counts the
    frames in `sent` and puts (last sequence number, those that failed) on `result`."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 0)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.connect(GROUP)
    frame = bytearray(EXAMPLE_FRAME)
    steady = 0
    burst = 0
    seq = 0
    failed = []
    while not stop.is_set():
        steady_due = t0 + steady / FRAMES_PER_S
        b_round, b_index = divmod(burst, BURST_FRAMES)
        burst_due = t0 + BURST_EVERY_S / 2 + b_round * BURST_EVERY_S + b_index * BURST_SPACING_S
        due = min(steady_due, burst_due)
        if due >= end:
            break
        if due == steady_due:
            steady += 1
        else:
            burst += 1
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        seq += 1
        frame[0] = seq & 0xFF
        struct.pack_into(">I", frame, 12, seq)
        try:
            s.send(frame)
        except OSError:
            failed.append(seq)
        sent.value = seq - len(failed)
    s.close()
    result.put((seq, failed))


class Frames:
    """The frame sender in a process of its own: in a thread of this one it would wait
    for the interpreter lock while the event loop works, and then send the frames it
    owes back to back, a burst of another shape than intended."""

    def __init__(self, t0, end):
        ctx = multiprocessing.get_context("fork")
        self.sent = ctx.Value("q", 0, lock=False)
        self.stop = ctx.Event()
        self.result = ctx.Queue()
        self.process = ctx.Process(target=frame_sender, args=(self.sent, t0, end, self.stop, self.result),
                                   daemon=True)

    def start(self):
        self.process.start()

    def finish(self, tally):
        self.stop.set()
        last, failed = self.result.get(timeout=30)
        self.process.join(10)
        tally.frames_sent = set(range(1, last + 1)) - set(failed)
        tally.frame_send_errors = len(failed)


# ----------------------------------------------------------------------------------
# HTTP clients.

async def read_answer(reader):
    """(status, body, server closes) of one answer with a Content-Length body."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    length, closes = 0, False
    for line in lines[1:]:
        name, _, value = line.partition(":")
        name = name.strip().lower()
        if name == "content-length":
            length = int(value)
        elif name == "connection" and "close" in value.lower():
            closes = True
    body = await reader.readexactly(length) if length else b""
    return status, body, closes


def check_body(body):
    """None if the body is one whole record, else what is wrong. Frames carry their
    sequence number's low byte in life_b, so a record torn between two frames shows."""
    try:
        doc = json.loads(body)
    except ValueError:
        return "not JSON"
    if not isinstance(doc, dict) or len(doc) != 34 or not body.endswith(b"}\n"):
        return "not the 34-member record"
    if doc["life_b"] != doc["time_date_seconds"] & 0xFF:
        return "life_b %d does not match time_date_seconds %d" % (doc["life_b"], doc["time_date_seconds"])
    return None


def request(target, version="1.1", close=False, extra=b""):
    lines = [f"GET {target} HTTP/{version}", "User-Agent: morvane-soak", "Accept: */*"]
    if version == "1.1":
        lines.insert(1, "Host: 127.0.0.1:9090")
        if close:
            lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n").encode() + extra + b"\r\n"


def peer_of(writer):
    host, port = writer.get_extra_info("sockname")[:2]
    return f"{host}:{port}"


async def one_poll(tally, conn, target, version, close):
    """Sends one poll on `conn` (reader, writer) or a fresh connection; returns the
    connection to keep, or None. A connection that fails or is cancelled is closed."""
    if conn is None:
        conn = await asyncio.open_connection(*HTTP)
    reader, writer = conn
    try:
        writer.write(request(target, version, close))
        await writer.drain()
        status, body, closes = await read_answer(reader)
    except BaseException:
        writer.transport.abort()
        raise
    if status != 200:
        tally.bad_answers.append(f"{target}: status {status}")
    elif (problem := check_body(body)) is not None:
        tally.bad_answers.append(f"{target}: {problem}")
    else:
        tally.answered[target] = peer_of(writer)
    if close or closes or version == "1.0":
        writer.transport.abort()
        return None
    return conn


async def poller(tally, cid, kind, version, rate, stop):
    loop = asyncio.get_running_loop()
    period = 1.0 / rate
    due = loop.time() + random.random() * period
    conn = None
    n = 0
    while not stop.is_set():
        delay = due - loop.time()
        if delay > 0:
            try:
                await asyncio.wait_for(stop.wait(), delay)
                break
            except asyncio.TimeoutError:
                pass
        due = max(due + period, loop.time())  # a late poll is not made up for
        n += 1
        tally.polls += 1
        try:
            conn = await asyncio.wait_for(
                one_poll(tally, conn, f"/v1/status-bits?c={cid}&n={n}", version, kind == "fresh"),
                ANSWER_TIMEOUT_S)
        except asyncio.TimeoutError:
            tally.error("no answer within %d s" % ANSWER_TIMEOUT_S)
            conn = None
        except (OSError, asyncio.IncompleteReadError, ValueError, IndexError) as e:
            tally.error(type(e).__name__)
            conn = None
    if conn is not None:
        conn[1].transport.abort()


# ----------------------------------------------------------------------------------
# A hostile round.

async def slow_head(tally, r, i, finish):
    """Trickles a head 8 bytes every 0.3 s. A finisher sends it all and must be
    answered; a staller stops after 3 pieces and must be closed without an answer at
    the read-header time-out (10 s)."""
    target = f"/v1/status-bits?r={r}&slow={i}"
    head = request(target, extra=b"X-Trickle: " + b"t" * 16 + b"\r\n")
    pieces = [head[k:k + 8] for k in range(0, len(head), 8)]
    if not finish:
        pieces = pieces[:3]
    reader, writer = await asyncio.open_connection(*HTTP)
    started = time.monotonic()
    try:
        for p in pieces:
            writer.write(p)
            await writer.drain()
            await asyncio.sleep(0.3)
        if finish:
            status, body, _ = await asyncio.wait_for(read_answer(reader), ANSWER_TIMEOUT_S)
            if status == 200 and check_body(body) is None:
                tally.answered[target] = peer_of(writer)
            else:
                tally.anomalies.append(f"slow head {target}: status {status}")
        else:
            data = await asyncio.wait_for(reader.read(4096), 15)
            waited = time.monotonic() - started
            if data:
                tally.anomalies.append(f"stalled head {target}: answered {data[:40]!r}")
            elif waited < 8:
                tally.anomalies.append(f"stalled head {target}: closed after {waited:.1f} s")
    except asyncio.TimeoutError:
        tally.anomalies.append(f"slow head {target}: {'no answer' if finish else 'not closed'} in time")
    except (OSError, asyncio.IncompleteReadError) as e:
        if finish:
            tally.anomalies.append(f"slow head {target}: {type(e).__name__}")
    finally:
        writer.transport.abort()


FILL = b"f" * (HEAD_LIMIT + 16_384)


async def big_head(tally, r, i, size, gate):
    """A head of `size` bytes; under the limit it must be answered, over it 431 (or a
    reset, which may overtake the 431 while the head is still being sent)."""
    target = f"/v1/status-bits?r={r}&big={i}"
    start = request(target)[:-2] + b"X-Fill: "
    fill = memoryview(FILL)[:size - len(start) - 4]
    async with gate:
        writer = None
        try:
            reader, writer = await asyncio.open_connection(*HTTP)
            writer.write(start)
            writer.write(fill)
            writer.write(b"\r\n\r\n")
            await asyncio.wait_for(writer.drain(), ANSWER_TIMEOUT_S)
            status, body, _ = await asyncio.wait_for(read_answer(reader), ANSWER_TIMEOUT_S)
            if size <= HEAD_LIMIT - 4096:
                if status == 200 and check_body(body) is None:
                    tally.answered[target] = peer_of(writer)
                else:
                    tally.anomalies.append(f"near-limit head of {size} bytes: status {status}")
            elif status == 431:
                tally.over_limit_431 += 1
            else:
                tally.anomalies.append(f"over-limit head of {size} bytes: status {status}")
        except asyncio.TimeoutError:
            tally.anomalies.append(f"head of {size} bytes: no answer in time")
        except (OSError, asyncio.IncompleteReadError) as e:
            if size <= HEAD_LIMIT - 4096:
                tally.anomalies.append(f"near-limit head of {size} bytes: {type(e).__name__}")
        finally:
            if writer is not None:
                writer.transport.abort()


async def reset_client(r, i):
    """Resets the connection at once, halfway through a head, or right after a whole
    request (the answer then meets a reset socket)."""
    mode = i % 3
    try:
        reader, writer = await asyncio.open_connection(*HTTP)
    except OSError:
        return
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    head = request(f"/v1/status-bits?r={r}&reset={i}")
    if mode == 1:
        writer.write(head[:len(head) // 2])
    elif mode == 2:
        writer.write(head)
    if mode:
        await writer.drain()
        await asyncio.sleep(0.02)
    writer.transport.abort()  # SO_LINGER 0: the close sends RST


async def pressure(tally, count):
    """Opens `count` connections (more than the service may hold), holds them idle for
    PRESSURE_HOLD_S, then closes them all."""
    loop = asyncio.get_running_loop()
    socks = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            socks.append(s)
            try:
                await asyncio.wait_for(loop.sock_connect(s, HTTP), 5)
            except (OSError, asyncio.TimeoutError) as e:
                tally.anomalies.append(f"pressure connection {len(socks)}: {type(e).__name__}")
                break
        await asyncio.sleep(PRESSURE_HOLD_S)
    finally:
        for s in socks:
            s.close()


HOSTILE_KINDS = ("slow", "near-limit", "resets", "pressure")


async def hostile_round(tally, r, kinds):
    """Slow heads run beside the others, which follow one another."""
    gate = asyncio.Semaphore(NEAR_LIMIT_PARALLEL)
    slow = []
    if "slow" in kinds:
        slow = [asyncio.create_task(slow_head(tally, r, i, i < SLOW_FINISHERS))
                for i in range(SLOW_FINISHERS + SLOW_STALLERS)]
    if "near-limit" in kinds:
        sizes = [random.randint(1_000_000, HEAD_LIMIT - 4096) for _ in range(NEAR_LIMIT_HEADS)]
        sizes += [HEAD_LIMIT + 8192] * OVER_LIMIT_HEADS
        await asyncio.gather(*(big_head(tally, r, i, n, gate) for i, n in enumerate(sizes)))
    if "resets" in kinds:
        await asyncio.gather(*(reset_client(r, i) for i in range(RESETS)))
    if "pressure" in kinds:
        await pressure(tally, SERVICE_NOFILE + PRESSURE_EXTRA)
    await asyncio.gather(*slow)


# ----------------------------------------------------------------------------------
# The run.

async def probe(tally, limit_s):
    """Waits until the service answers; the answers count like any other."""
    deadline = time.monotonic() + limit_s
    n = 0
    while time.monotonic() < deadline:
        n += 1
        target = f"/v1/status-bits?c=0&n={n}"
        try:
            await asyncio.wait_for(one_poll(tally, None, target, "1.1", True), 2)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
            pass
        if target in tally.answered:
            return True
        await asyncio.sleep(0.05)
    return False


async def drive(args, tally, sampler, t0):
    total = args.minutes * 60
    stop = asyncio.Event()
    polls = [asyncio.create_task(poller(tally, cid, kind, version, rate, stop))
             for cid, (kind, version, rate) in enumerate(POLLERS, start=1)]
    r = 0
    start = FIRST_ROUND_S
    while start + ROUND_ROOM_S <= total:
        await asyncio.sleep(max(0.0, t0 + start - time.monotonic()))
        r += 1
        sampler.phase = "hostile"
        began = time.monotonic() - t0
        try:
            await asyncio.wait_for(hostile_round(tally, r, args.kinds), ROUND_ROOM_S - SETTLE_S)
        except asyncio.TimeoutError:
            tally.anomalies.append(f"hostile round {r} did not finish within {ROUND_ROOM_S - SETTLE_S} s")
        ended = time.monotonic() - t0
        tally.rounds.append((began, ended))
        say(f"round {r} at {began / 60:.1f} min took {ended - began:.1f} s; resident at its end "
            f"{sampler.sample()[2] / 1024:.1f} MB")
        sampler.phase = "settle"
        await asyncio.sleep(SETTLE_S)
        sampler.phase = "warmup"  # counted as steady from the end of the warm-up on
        start += 60
    await asyncio.sleep(max(0.0, t0 + total - time.monotonic()))
    sampler.phase = "drain"
    stop.set()
    await asyncio.wait(polls, timeout=ANSWER_TIMEOUT_S + 5)


def evaluate(args, tally, sampler, baseline, log_path, udp_drops, exit_status):
    failures = []
    rows = sampler.rows
    reference = [row[2] for row in rows if row[1] == "warmup" and row[0] >= WARMUP_S - 20]
    checked = [row for row in rows if row[1] in ("steady", "end")]
    ref = statistics.median(reference) if reference else rows[0][2]
    say(f"resident size: {baseline[0]} kB idle, {ref:.0f} kB after the first minute, "
        f"peak {max(row[2] for row in rows)} kB")
    if checked:
        worst = max(checked, key=lambda row: row[2])
        growth = worst[2] - ref
        say(f"  largest outside hostile rounds: {worst[2]} kB at {worst[0] / 60:.1f} min "
            f"({growth:+.0f} kB); at the end {rows[-1][2]} kB ({rows[-1][2] - ref:+.0f} kB)")
        if growth > RSS_GROWTH_LIMIT_KB:
            failures.append(f"resident size grew by {growth:.0f} kB after the first minute "
                            f"(limit {RSS_GROWTH_LIMIT_KB} kB): {ref:.0f} kB -> {worst[2]} kB "
                            f"at {worst[0] / 60:.1f} min")
    end = rows[-1]
    say(f"descriptors: baseline {baseline[1]}, peak {max(row[3] for row in rows)}, end {end[3]}; "
        f"threads: baseline {baseline[2]}, peak {max(row[4] for row in rows)}, end {end[4]}")
    if end[3] != baseline[1]:
        failures.append(f"open descriptors did not come back: {end[3]} at the end, {baseline[1]} before the load")
    if end[4] != baseline[2]:
        failures.append(f"threads did not come back: {end[4]} at the end, {baseline[2]} before the load")

    logged_frames = set()
    garbled = 0
    handled = {}
    trouble = []
    accept_errors = 0
    stopped = False
    with open(log_path, "rb") as f:
        for line in f:
            if (m := FRAME_LINE.search(line)) is not None:
                seq = int(m.group(2))
                logged_frames.add(seq)
                garbled += int(m.group(1)) != seq & 0xFF
            elif (m := HANDLING_LINE.search(line)) is not None:
                handled[m.group(1).decode()] = m.group(2).decode()
            elif b"http: Accept error" in line:
                accept_errors += 1
            elif TROUBLE_LINE.match(line):
                trouble.append(line.decode(errors="replace").rstrip())
            stopped = line.rstrip().endswith(b'msg="morvane for halvik statusbits shutdown"')
    sent = set(tally.frames_sent)
    missing = sent - logged_frames
    say(f"frames: {len(sent)} sent ({tally.frame_send_errors} send errors), {len(sent & logged_frames)} "
        f"logged, {len(missing)} missing, {udp_drops} dropped by the kernel at the socket's receive buffer")
    if len(missing) > udp_drops:
        failures.append(f"{len(missing) - udp_drops} frames reached the service but are not in the log "
                        f"(first missing: {sorted(missing)[:5]})")
    if garbled:
        failures.append(f"{garbled} logged frames do not show what was sent")
    if logged_frames - sent:
        failures.append(f"{len(logged_frames - sent)} logged frames were never sent")
    not_logged = [t for t in tally.answered if t not in handled]
    wrong_peer = [t for t, peer in tally.answered.items() if t in handled and handled[t] != peer]
    errors = sum(tally.poll_errors.values())
    say(f"requests: {tally.polls} polls, {len(tally.answered)} answered requests in all, "
        f"{len(not_logged)} of them not logged; poll errors {tally.poll_errors or 0}; "
        f"{tally.over_limit_431} over-limit heads answered 431; {accept_errors} accept-error lines")
    if not_logged:
        failures.append(f"{len(not_logged)} answered requests are not in the log (first: {not_logged[:3]})")
    if wrong_peer:
        failures.append(f"{len(wrong_peer)} requests logged with another peer (first: {wrong_peer[0]} "
                        f"from {handled[wrong_peer[0]]}, sent from {tally.answered[wrong_peer[0]]})")
    if tally.bad_answers:
        failures.append(f"{len(tally.bad_answers)} bad answers (first: {tally.bad_answers[:3]})")
    if errors:
        failures.append(f"{errors} polls got no answer: {tally.poll_errors}")
    if tally.anomalies:
        failures.append(f"{len(tally.anomalies)} hostile clients saw something wrong (first: {tally.anomalies[:3]})")
    if trouble:
        failures.append(f"{len(trouble)} log lines at error level or worse (first: {trouble[0]})")
    if exit_status != 0 or not stopped:
        failures.append(f"the service did not stop in order on SIGTERM (exit status {exit_status}, "
                        f"stop line {'present' if stopped else 'missing'})")
    return failures


def plot(args, sampler, tally, png):
    script = [
        "set terminal pngcairo size 960,480 font 'sans,10'",
        f"set output '{png}'",
        "set datafile separator ','",
        f"set title 'morvane soak, {args.minutes} min, commit {args.commit}; shaded: hostile rounds'",
        "set xlabel 'minutes'",
        "set ylabel 'resident size (MB)'",
        "set y2label 'open descriptors'",
        f"set xrange [0:{args.minutes + 0.5}]",
        "set ytics nomirror", "set y2tics", "set yrange [0:*]", "set y2range [0:*]",
        "set key top left opaque", "set grid xtics ytics",
    ]
    for k, (a, b) in enumerate(tally.rounds, start=1):
        script.append(f"set object {k} rect from {a / 60:.3f}, graph 0 to {b / 60:.3f}, graph 1 "
                      "fc rgb '#f3d6d6' fs solid 1.0 noborder behind")
    script.append(f"plot '{args.csv}' every ::1 using ($1/60):($3/1024) with lines lw 2 lc rgb '#1f4e9c' "
                  "title 'resident size (MB)', "
                  f"'' every ::1 using ($1/60):4 axes x1y2 with lines lw 1 lc rgb '#c0392b' "
                  "title 'open descriptors'")
    subprocess.run(["gnuplot"], input="\n".join(script).encode(), check=True, timeout=60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=int, required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--csv", required=True)
    parser.add_argument("--plot")
    parser.add_argument("--commit", default="unknown")
    parser.add_argument("--leave-out", default="")
    args = parser.parse_args()
    left_out = [k for k in args.leave_out.split(",") if k]
    if any(k not in HOSTILE_KINDS for k in left_out):
        sys.exit(f"soak: --leave-out takes a list of {', '.join(HOSTILE_KINDS)}")
    args.kinds = [k for k in HOSTILE_KINDS if k not in left_out]
    if os.environ.get("MORVANE_NETNS") != "1":
        sys.exit("soak: not inside a private network namespace")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    random.seed(16)

    log_path = os.path.join(args.work, "service.log")
    service, log_writer = start_service(args.service, log_path)
    tally = Tally()
    try:
        if not asyncio.run(probe(tally, 10)):
            sys.exit("soak: the service did not answer within 10 s; see " + log_path)
        time.sleep(1)
        baseline = proc_sample(service.pid)
        drops0 = udp_rcvbuf_errors()
        t0 = time.monotonic()
        frames = Frames(t0, t0 + args.minutes * 60)
        sampler = Sampler(service.pid, args.csv, t0, tally, frames.sent)
        sampler.sample("idle")
        frames.start()
        sampler.start()
        say(f"{args.minutes} min from now; idle: {baseline[0]} kB resident, {baseline[1]} descriptors, "
            f"{baseline[2]} threads; hostile rounds: {', '.join(args.kinds) or 'none'}"
            + (f" (LEFT OUT: {', '.join(left_out)})" if left_out else ""))
        asyncio.run(drive(args, tally, sampler, t0))
        frames.finish(tally)
        # The load has stopped: wait (bounded) for the service to close what it held.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            row = sampler.sample("drain")
            if row[3] == baseline[1] and row[4] == baseline[2]:
                break
            time.sleep(1)
        sampler.stop.set()
        sampler.join()
        for _ in range(3):
            time.sleep(SAMPLE_S)
            sampler.sample("end")
        udp_drops = udp_rcvbuf_errors() - drops0
        service.send_signal(signal.SIGTERM)
        try:
            status = service.wait(20)
        except subprocess.TimeoutExpired:
            service.kill()
            status = "none: killed after 20 s"
    finally:
        if service.poll() is None:
            service.kill()
            service.wait()
        log_writer.wait(30)  # the whole log is in the file once the service is gone
    sampler.csv.close()
    failures = evaluate(args, tally, sampler, baseline, log_path, udp_drops, status)
    if args.plot:
        plot(args, sampler, tally, args.plot)
        say(f"plot: {args.plot}")
    say(f"samples: {args.csv}")
    if failures:
        for f in failures:
            say("FAIL:", f)
        sys.exit(1)
    say("PASS")


if __name__ == "__main__":
    main()
