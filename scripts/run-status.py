#!/usr/bin/python3
"""One status line per second of a run of scripts/run.sh.

Usage: /usr/bin/python3 scripts/run-status.py [--commands=<file>] <run directory>

Reads, from their current end, two files the simulator writes into the run
directory: trace.jsonl (one JSON line per frame it rendered: where the camera
looks, zoom) and packets.log (its packet lines). The service's own packets
give the rest: the per-frame result (command 6 of set 4, to the camera)
carries the frame's time stamp and the target box, and the simplified status
(command 5 of set 4, to the camera, once a second) starts with the work mode.

  12:00:01  frames/s 30  mode TRACKING  target 0.55,0.25-0.64,0.83
            yaw +17.3 pitch +0.0  zoom 1.00

(on one line). A "-" is a value not seen yet.

frames/s is the number of frames the service finished per second of camera
time: results of a busy second that arrive together a moment later count
for the second they belong to, and a frame the service never read counts
nothing. 30 means it kept up with the camera.

Yaw and pitch are the gimbal's own angles, as its status and the HTTP gimbal
document (yaw_euler_d, pitch_euler_d) give them: yaw grows to the left,
pitch downwards. The trace holds the camera's look direction in the scene's
angles, pan growing to the right and tilt upwards, which is the gimbal's yaw
and pitch turned round.

--commands=<file> (what run.sh passes): both files are read from their
start, and the file's text is printed once, with the first status line at
least two seconds after the service's ready notice to the camera (command
256 of set 4), when its start-up lines have gone by.
"""

import json
import os
import re
import struct
import sys
import time

import rotated

MODES = ["NORMAL", "GROUP", "TRACKING", "HAND-TRACKING", "DESKTOP", "WHITE-BOARD"]

# "AI -> CAMERA, set=AI 4 (0x4), id=6 (0x6), ... Payload = 00 08 ... (131 bytes), Msg = recv"
SERVICE_PACKET = re.compile(r"^AI -> CAMERA, set=\S*\s*4 \(0x4\), id=(\d+) .*?Payload = ([0-9a-f ]+)")
# The notice that ends the service's start-up carries no payload.
READY_NOTICE = re.compile(r"^AI -> CAMERA, set=\S*\s*4 \(0x4\), id=256 ")
RESULT_ID = 6
SIMPLIFIED_STATUS_ID = 5
FRAME_TIME_ITEM = 0
TARGET_ITEM = 1
TARGET_BOX_OFFSET = 7  # from the item's start: type, length, 5 bytes, then 4 x f32
READY_SETTLE_S = 2.0


class Follower:
    """Yields the whole lines appended to a file since the last call, and
    follows on to a new file at the same path once the simulator moved a
    full one aside (--log-max-mb): the rest of the file it held, then the
    file moved aside after it when a second rotation came between two calls,
    then the new file.

    >>> import tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "packets.log")
    >>> def rotate(text):
    ...     os.rename(path, path + ".1")
    ...     with open(path, "w") as f:
    ...         _ = f.write(text)
    >>> with open(path, "w") as f:
    ...     _ = f.write("one\\ntw")
    >>> follower = Follower(path, True)
    >>> follower.lines()
    ['one']
    >>> with open(path, "a") as f:
    ...     _ = f.write("o\\n")
    >>> rotate("three\\n")
    >>> follower.lines()
    ['two', 'three']

    Two rotations between two calls lose nothing:

    >>> rotate("four\\n")
    >>> rotate("five\\n")
    >>> follower.lines()
    ['four', 'five']

    A file missing for a moment (the rename done, the new file not yet
    begun) is looked for again at the next call:

    >>> os.rename(path, path + ".1")
    >>> follower.lines()
    []
    >>> with open(path, "w") as f:
    ...     _ = f.write("six\\n")
    >>> follower.lines()
    ['six']

    Three rotations lose a whole file, which is said once on standard error.
    A file takes time to fill, so rotations come at distinct times of the
    file system's clock:

    >>> def rotate_later(text):
    ...     last = os.stat(path + ".1").st_ctime_ns
    ...     os.utime(path)
    ...     while os.stat(path).st_ctime_ns <= last:
    ...         os.utime(path)
    ...     rotate(text)
    >>> import contextlib
    >>> with contextlib.redirect_stderr(sys.stdout):  # doctest: +ELLIPSIS
    ...     for text in ["seven\\n", "eight\\n", "nine\\n"]:
    ...         rotate_later(text)
    ...     follower.lines()
    ...     rotate("ten\\n"); rotate("eleven\\n"); rotate_later("twelve\\n")
    ...     follower.lines()
    run-status: ...packets.log: lines lost: the simulator moved more than one full file aside between two reads
    ['eight', 'nine']
    ['eleven', 'twelve']
    """

    def __init__(self, path, from_start):
        self.path = path
        self.from_start = from_start
        self.file = None
        self.rest = b""
        self.told_lost = False

    def lines(self):
        if self.file is None:
            try:
                self.file = open(self.path, "rb")
            except FileNotFoundError:
                return []
            # A status watcher started late begins at the end, not at the start.
            if not self.from_start:
                self.file.seek(0, os.SEEK_END)
        data = self.rest + self.file.read()
        if self.moved_aside():
            data += self.follow_on()
        *whole, self.rest = data.split(b"\n")
        return [line.decode("utf-8", "replace") for line in whole]

    def moved_aside(self):
        try:
            return rotated.identity(os.stat(self.path)) != rotated.identity(os.fstat(self.file.fileno()))
        except FileNotFoundError:
            return False

    def follow_on(self):
        """The held file's last bytes, those of a file moved aside after it,
        and the new file's; nothing while the files are mid-rename, for the
        next call to try again."""
        pair = rotated.open_pair(self.path)
        if pair is None:
            return b""
        older, current = pair
        data = self.file.read()
        held = os.fstat(self.file.fileno())
        self.file.close()
        self.file = current
        if older is not None:
            with older:
                moved = os.fstat(older.fileno())
                if rotated.identity(moved) != rotated.identity(held):
                    self.tell_lost(held, moved)
                    data += older.read()
        return data + current.read()

    def tell_lost(self, held, moved):
        if self.told_lost or not rotated.rotated_past(held, moved):
            return
        self.told_lost = True
        print("run-status: %s: lines lost: the simulator moved more than one full file aside between two reads"
              % self.path, file=sys.stderr)


def items(payload):
    """The (type, item bytes) of a per-frame result, up to where the logged
    bytes end."""
    at = 0
    while at + 2 <= len(payload):
        kind, length = payload[at], payload[at + 1]
        end = at + 2 + length
        if end > len(payload):
            return
        yield kind, payload[at:end]
        at = end


def target_box(payload):
    """The first target's box in a per-frame result, None when it has none."""
    for kind, item in items(payload):
        if kind == TARGET_ITEM and len(item) >= TARGET_BOX_OFFSET + 16:
            return struct.unpack_from("<4f", item, TARGET_BOX_OFFSET)
    return None


def frame_time_us(payload):
    """The frame's camera time stamp (µs), None when the result has none."""
    for kind, item in items(payload):
        if kind == FRAME_TIME_ITEM and len(item) >= 10:
            return struct.unpack_from("<q", item, 2)[0]
    return None


def frames_per_second(before_us, times_us):
    """Frames finished per second of camera time: the frames of `times_us`
    (this second's results, in the order they came) over the camera time
    from `before_us` (the last frame counted before them) to the newest of
    them. None when that cannot be told.

    >>> frame = [33333 * i for i in range(0, 91)]  # 30 fps, three seconds
    >>> round(frames_per_second(frame[0], frame[1:31]))
    30
    >>> # A stall: ten results in one second, the other fifty in the next.
    >>> round(frames_per_second(frame[30], frame[31:41]))
    30
    >>> round(frames_per_second(frame[40], frame[41:91]))
    30
    >>> # Every second frame lost.
    >>> round(frames_per_second(frame[0], frame[2:62:2]))
    15
    >>> frames_per_second(1000000, [])
    0.0
    >>> print(frames_per_second(None, [33333]))
    None
    """
    if not times_us:
        return 0.0
    if before_us is None or times_us[-1] <= before_us:
        return None
    return len(times_us) / ((times_us[-1] - before_us) / 1e6)


class Status:
    def __init__(self):
        self.times = []  # this second's frame times
        self.last_time = None
        self.mode = None
        self.box = None
        self.pose = None
        self.ready = False

    def take_trace(self, line):
        try:
            frame = json.loads(line)
            # The gimbal's angles: the scene's look direction turned round.
            self.pose = (0.0 - float(frame["pan"]), 0.0 - float(frame["pitch"]), float(frame["zoom"]))
        except (ValueError, KeyError, TypeError):
            pass

    def take_packet(self, line):
        if READY_NOTICE.match(line):
            self.ready = True
            return
        match = SERVICE_PACKET.match(line)
        if not match:
            return
        try:
            payload = bytes.fromhex(match.group(2))
        except ValueError:
            return
        command = int(match.group(1))
        if command == RESULT_ID:
            self.take_result(payload)
        elif command == SIMPLIFIED_STATUS_ID and payload:
            self.mode = MODES[payload[0]] if payload[0] < len(MODES) else str(payload[0])

    def take_result(self, payload):
        self.box = target_box(payload)
        stamp = frame_time_us(payload)
        # The first results of a run may come before the first frame's time.
        if stamp is None or stamp <= 0:
            return
        if self.last_time is None:
            self.last_time = stamp
        else:
            self.times.append(stamp)

    def end_second(self):
        """The frame rate of the second that ends, and a start afresh."""
        rate = frames_per_second(self.last_time, self.times)
        if self.times:
            self.last_time = self.times[-1]
        self.times = []
        return rate

    def line(self):
        rate = self.end_second()
        box = "%.2f,%.2f-%.2f,%.2f" % self.box if self.box else "none"
        pose = "yaw %+.1f pitch %+.1f  zoom %.2f" % self.pose if self.pose else "yaw - pitch -  zoom -"
        return "%s  frames/s %s  mode %s  target %s  %s" % (
            time.strftime("%H:%M:%S"), "-" if rate is None else "%.0f" % rate, self.mode or "-", box, pose)


def parse_args(argv):
    commands = None
    rest = []
    for arg in argv:
        if arg.startswith("--commands="):
            commands = arg[len("--commands="):]
        else:
            rest.append(arg)
    if len(rest) != 1 or rest[0] in ("-h", "--help") or rest[0].startswith("--"):
        return None
    return rest[0], commands


def main():
    args = parse_args(sys.argv[1:])
    if args is None:
        print("usage: %s [--commands=<file>] <run directory>" % sys.argv[0], file=sys.stderr)
        return 2
    run, commands = args
    from_start = commands is not None
    trace = Follower(os.path.join(run, "trace.jsonl"), from_start)
    packets = Follower(os.path.join(run, "packets.log"), from_start)
    status = Status()
    ready_at = None
    last = time.monotonic()
    while True:
        time.sleep(0.2)
        for line in trace.lines():
            status.take_trace(line)
        for line in packets.lines():
            status.take_packet(line)
        now = time.monotonic()
        if status.ready and ready_at is None:
            ready_at = now
        if now - last < 1.0:
            continue
        last = now
        # Nothing rendered yet: the simulator is still starting.
        if status.pose is None:
            status.end_second()
            continue
        if commands and ready_at is not None and now - ready_at >= READY_SETTLE_S:
            with open(commands) as f:
                print(f.read(), end="", flush=True)
            commands = None
        print("[status] " + status.line(), flush=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (KeyboardInterrupt, BrokenPipeError):
        sys.exit(0)
