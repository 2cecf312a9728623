#!/usr/bin/python3
"""Plots a device simulator trace (devsim --trace=<file>) as a PNG: the framing
error of each subject, the gimbal's pan (and pitch) and the zoom over camera
time.

Usage: /usr/bin/python3 scripts/plot-trace.py <trace.jsonl> [-o <out.png>]
           [--subject <id>] [--offset-x <x>]

A <trace.jsonl>.1 beside it (a long run's older lines) is read first.

The framing error is |subject box centre x - (0.5 + offset-x)| in the
camera's view box, as a fraction of the view's width: 0 is the subject where
the controller steers it, 0.5 at the view's edge; frames without the subject
leave a gap. Needs Debian's python3-matplotlib (scripts/setup.sh).
"""

import argparse
import json
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")  # files only: no display needed
import matplotlib.pyplot as plt  # noqa: E402

import rotated  # noqa: E402

SETTLED_ERROR = 0.1


def read_trace(path):
    """The frames of the trace, oldest first: a long run's trace that reached
    devsim's --log-max-mb went on in a new file, its older lines in
    <path>.1. A trace still being written is read as it was at one moment,
    a rotation that is under way waited for.

    >>> import tempfile, threading
    >>> path = os.path.join(tempfile.mkdtemp(), "trace.jsonl")
    >>> with open(path + ".1", "w") as f:
    ...     _ = f.write('{"seq": 1}\\n{"seq": 2}\\n')
    >>> def begin(seq):
    ...     with open(path, "w") as f:
    ...         _ = f.write('{"seq": %d}\\n' % seq)
    >>> begin(3)
    >>> [frame["seq"] for frame in read_trace(path)]
    [1, 2, 3]

    Between the rename of a full file and the new one:

    >>> os.rename(path, path + ".1")
    >>> threading.Timer(0.1, begin, [4]).start()
    >>> [frame["seq"] for frame in read_trace(path)]
    [3, 4]
    """
    frames = []
    older, current = rotated.open_pair_waiting(path)
    for part in [f for f in (older, current) if f is not None]:
        with part:
            for number, line in enumerate(part, 1):
                try:
                    frames.append(json.loads(line))
                except ValueError:
                    # A run stopped mid-line leaves half a last line.
                    print("%s:%d: not a trace line, skipped" % (part.name, number), file=sys.stderr)
    return frames


def framing_error(frame, subject_id, offset_x):
    view = frame["view"]
    width = view[2] - view[0]
    for subject in frame["subjects"]:
        if subject["id"] == subject_id and width > 0:
            box = subject["box"]
            centre = (box[0] + box[2]) / 2
            return abs((centre - view[0]) / width - (0.5 + offset_x))
    return math.nan


def main():
    parser = argparse.ArgumentParser(description="Plot a devsim trace: framing error, pan and zoom.")
    parser.add_argument("trace")
    parser.add_argument("-o", "--output", help="the PNG (default: the trace's name with .png)")
    parser.add_argument("--subject", type=int, action="append", help="subject id (default: every one)")
    parser.add_argument("--offset-x", type=float, default=0.0,
                        help="where the controller steers the subject, from the view's centre")
    args = parser.parse_args()

    try:
        frames = read_trace(args.trace)
    except OSError as error:
        print("%s: %s" % (args.trace, error.strerror or error), file=sys.stderr)
        return 1
    if not frames:
        print("%s: no frames" % args.trace, file=sys.stderr)
        return 1
    output = args.output or (args.trace.rsplit(".", 1)[0] + ".png")
    seconds = [f["t_us"] / 1e6 for f in frames]
    subjects = args.subject or sorted({s["id"] for f in frames for s in f["subjects"]})

    fig, (err, pose, zoom) = plt.subplots(3, 1, sharex=True, figsize=(10, 7))
    for subject_id in subjects:
        err.plot(seconds, [framing_error(f, subject_id, args.offset_x) for f in frames],
                 label="subject %d" % subject_id)
    err.axhline(SETTLED_ERROR, color="grey", linestyle="--", linewidth=0.8, label="settled")
    err.set_ylabel("framing error")
    err.set_ylim(0, 0.6)
    err.legend(loc="upper right")
    pose.plot(seconds, [f["pan"] for f in frames], label="pan")
    pose.plot(seconds, [f["pitch"] for f in frames], label="pitch")
    pose.set_ylabel("degrees")
    pose.legend(loc="upper right")
    zoom.plot(seconds, [f["zoom"] for f in frames], color="tab:green")
    zoom.set_ylabel("zoom")
    zoom.set_xlabel("camera time (s)")
    for axis in (err, pose, zoom):
        axis.grid(True, linewidth=0.3)
    fig.suptitle(args.trace)
    fig.tight_layout()
    fig.savefig(output, dpi=100)
    print(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
