#!/usr/bin/python3
"""One status line per second of a run of scripts/run.sh.

Usage: /usr/bin/python3 scripts/run-status.py <run directory>

Reads, from their current end, two files the simulator writes into the run
directory: trace.jsonl (one JSON line per frame it rendered: gimbal pan and
pitch, zoom) and packets.log (its packet lines). The service's own packets
give the rest: the per-frame result (command 6 of set 4, to the camera) is
counted for the frames the service read and carries the target box, and the
simplified status (command 5 of set 4, to the camera, once a second) starts
with the work mode.

  12:00:01  frames/s 30  mode TRACKING  target 0.55,0.25-0.64,0.83
            pan -17.3 pitch 0.0  zoom 1.00

(on one line). A "-" is a value not seen yet.
"""

import json
import os
import re
import struct
import sys
import time

MODES = ["NORMAL", "GROUP", "TRACKING", "HAND-TRACKING", "DESKTOP", "WHITE-BOARD"]

# "AI -> CAMERA, set=AI 4 (0x4), id=6 (0x6), ... Payload = 00 08 ... (131 bytes), Msg = recv"
SERVICE_PACKET = re.compile(r"^AI -> CAMERA, set=\S*\s*4 \(0x4\), id=(\d+) .*?Payload = ([0-9a-f ]+)")
RESULT_ID = 6
SIMPLIFIED_STATUS_ID = 5
TARGET_ITEM = 1
TARGET_BOX_OFFSET = 7  # from the item's start: type, length, 5 bytes, then 4 x f32


class Follower:
    """Yields the whole lines appended to a file since the last call."""

    def __init__(self, path):
        self.path = path
        self.file = None
        self.rest = b""

    def lines(self):
        if self.file is None:
            try:
                self.file = open(self.path, "rb")
            except FileNotFoundError:
                return []
            # A status watcher started late begins at the end, not at the start.
            self.file.seek(0, os.SEEK_END)
        data = self.rest + self.file.read()
        *whole, self.rest = data.split(b"\n")
        return [line.decode("utf-8", "replace") for line in whole]


def target_box(payload):
    """The first target's box in a per-frame result, None when it has none
    (or when the logged bytes end before it)."""
    at = 0
    while at + 2 <= len(payload):
        kind, length = payload[at], payload[at + 1]
        end = at + 2 + length
        if end > len(payload):
            return None
        if kind == TARGET_ITEM and length >= TARGET_BOX_OFFSET - 2 + 16:
            return struct.unpack_from("<4f", payload, at + TARGET_BOX_OFFSET)
        at = end
    return None


class Status:
    def __init__(self):
        self.results = 0
        self.mode = None
        self.box = None
        self.pose = None

    def take_trace(self, line):
        try:
            frame = json.loads(line)
            self.pose = (float(frame["pan"]), float(frame["pitch"]), float(frame["zoom"]))
        except (ValueError, KeyError, TypeError):
            pass

    def take_packet(self, line):
        match = SERVICE_PACKET.match(line)
        if not match:
            return
        try:
            payload = bytes.fromhex(match.group(2))
        except ValueError:
            return
        command = int(match.group(1))
        if command == RESULT_ID:
            self.results += 1
            self.box = target_box(payload)
        elif command == SIMPLIFIED_STATUS_ID and payload:
            self.mode = MODES[payload[0]] if payload[0] < len(MODES) else str(payload[0])

    def line(self, seconds):
        box = "%.2f,%.2f-%.2f,%.2f" % self.box if self.box else "none"
        pose = "pan %.1f pitch %.1f  zoom %.2f" % self.pose if self.pose else "pan - pitch -  zoom -"
        text = "%s  frames/s %.0f  mode %s  target %s  %s" % (
            time.strftime("%H:%M:%S"), self.results / seconds, self.mode or "-", box, pose)
        self.results = 0
        return text


def main():
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        print("usage: %s <run directory>" % sys.argv[0], file=sys.stderr)
        return 2
    run = sys.argv[1]
    trace = Follower(os.path.join(run, "trace.jsonl"))
    packets = Follower(os.path.join(run, "packets.log"))
    status = Status()
    last = time.monotonic()
    while True:
        time.sleep(0.2)
        for line in trace.lines():
            status.take_trace(line)
        for line in packets.lines():
            status.take_packet(line)
        now = time.monotonic()
        if now - last < 1.0:
            continue
        # Nothing rendered yet: the simulator is still starting.
        if status.pose is not None:
            print("[status] " + status.line(now - last), flush=True)
        last = now


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (KeyboardInterrupt, BrokenPipeError):
        sys.exit(0)
