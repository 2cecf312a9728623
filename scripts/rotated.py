"""Reading a file the device simulator rotates while it runs (devsim
--log-max-mb): a full <file> is renamed to <file>.1, replacing the one
before, and a new <file> is begun. Between the rename and the new file the
path is missing for a moment, and a reader's two looks can fall on either
side of a rotation: the helpers here open both files at one moment.
"""

import errno
import os
import time

# How long a reader waits for a rotation to finish before it gives up.
MISSING_WAIT_S = 2.0


def older_path(path):
    return path + ".1"


def identity(stat):
    return stat.st_dev, stat.st_ino


def _open_or_none(path, mode):
    try:
        return open(path, mode)
    except FileNotFoundError:
        return None


def _still_names(path, f):
    """True when `path` still names the file `f` opened (None: nothing)."""
    try:
        now = identity(os.stat(path))
    except FileNotFoundError:
        return f is None
    return f is not None and now == identity(os.fstat(f.fileno()))


def open_pair(path, mode="rb"):
    """(<path>.1 opened or None, <path> opened): the two newest files, in
    order, with no rotation between the two opens. None while <path> is
    missing during a rename, or when a rotation came between the opens: try
    again.

    >>> import tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "trace.jsonl")
    >>> print(open_pair(path))
    None
    >>> with open(path, "w") as f:
    ...     _ = f.write("new\\n")
    >>> older, current = open_pair(path, "r")
    >>> older, current.read()
    (None, 'new\\n')
    >>> current.close()
    >>> os.rename(path, older_path(path))
    >>> print(open_pair(path))
    None
    >>> with open(path, "w") as f:
    ...     _ = f.write("newer\\n")
    >>> older, current = open_pair(path, "r")
    >>> older.read(), current.read()
    ('new\\n', 'newer\\n')
    >>> older.close(); current.close()
    """
    older = _open_or_none(older_path(path), mode)
    current = _open_or_none(path, mode)
    if current is not None and _still_names(older_path(path), older) and _still_names(path, current):
        return older, current
    for f in (older, current):
        if f is not None:
            f.close()
    return None


def open_pair_waiting(path, mode="rb"):
    """open_pair, tried again while a rotation is under way; raises
    FileNotFoundError when <path> stays missing."""
    deadline = time.monotonic() + MISSING_WAIT_S
    while True:
        pair = open_pair(path, mode)
        if pair is not None:
            return pair
        if time.monotonic() >= deadline:
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
        time.sleep(0.01)


def rotated_past(held, older):
    """True when `older`, the file now at <path>.1, was moved there by a
    later rotation than the one that deleted `held` (both os.stat results):
    a whole file between them is gone. A rotation renames the file it
    moves aside and deletes the one it replaces in one call, which gives
    both the same change time; a later rotation gives a later one.
    Rotations within one tick of the file system's clock look like one.
    """
    return held.st_nlink == 0 and older.st_ctime_ns > held.st_ctime_ns
