#pragma once

#include <glog/logging.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace helper {

// True when something (file or directory) exists at `path`.
bool path_exists(const std::string& path);

// Removes the file (or link) at `path`; a directory is never removed. True
// when nothing is there any more, also when nothing was; otherwise false with
// the system's reason in `error` when given.
bool path_remove(const std::string& path, std::string* error = nullptr);

// The elements of [first, last) joined by `sep`.
template <typename It>
std::string print_seq(It first, It last, const std::string& sep) {
    std::ostringstream os;
    for (It it = first; it != last; ++it) {
        if (it != first) os << sep;
        os << *it;
    }
    return os.str();
}

// The box (x0, y0, x1, y1) with its width scaled by `sx` and its height by
// `sy`, about its centre when `centred`, else keeping its top-left corner.
// Nothing is clipped. A box of other than four values is a broken contract.
template <typename T>
std::vector<T> magnify_by_scale(const std::vector<T>& box, T sx, T sy, bool centred) {
    CHECK(box.size() == 4) << box.size();
    const T w = (box[2] - box[0]) * sx;
    const T h = (box[3] - box[1]) * sy;
    if (!centred) return {box[0], box[1], box[0] + w, box[1] + h};
    const T cx = (box[0] + box[2]) / 2;
    const T cy = (box[1] + box[3]) / 2;
    return {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
}

}  // namespace helper

namespace filebuffer {

// What a file of `mode` (st_mode) is, for a refusal that names it: "FIFO",
// "socket", "character device", "directory" and so on.
const char* file_kind(mode_t mode);

// Reads the whole of the regular file at `path` into `bytes`. Anything else
// there (a FIFO, a device, a directory) is refused at open without blocking:
// opening a FIFO for reading waits for a writer, and a device such as
// /dev/zero never ends. On failure returns false, leaves `bytes` empty and
// says why in `error` ("not a regular file (FIFO)", or the system's reason
// such as "No such file or directory").
bool read_regular(const std::string& path, std::string& bytes, std::string& error);

// Which file a path led to and how it looked: device, inode, size and the
// time of its last change to the nanosecond. Two equal stamps taken apart
// say that the path still names the same, unchanged file; a file replaced by
// a rename or written in place gives another stamp.
struct Stamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const Stamp& other) const;
    bool operator!=(const Stamp& other) const { return !(*this == other); }
};

// The stamp of the file `path` leads to now; false when it cannot be looked
// at (nothing there, no permission).
bool stamp_of(const std::string& path, Stamp& stamp);

// As read_regular, but a file of more than `limit` bytes is refused without
// being read whole: at most `limit` + 1 bytes are read, so a huge or sparse
// file costs no more memory or time than the limit, and one that grows while
// it is read is refused once it passes the limit. The refusal says "larger
// than <limit> bytes" in `error`. `opened`, when given, receives the stamp of
// the file that was opened, taken before its first byte was read, so that a
// change during or after the read shows as another stamp.
bool read_regular(const std::string& path, std::string& bytes, std::string& error, size_t limit,
                  Stamp* opened = nullptr);

// The whole file as bytes; whatever read_regular refuses or cannot read
// gives an empty string (never a null result).
std::string read(const std::string& path);

// Replaces the file at `path` with `content` as a whole: the bytes go to a
// fresh temporary file in the same directory, which is renamed over `path`,
// so a reader sees the old file or the new one, never a part. With `sync`
// the temporary file is flushed to storage before the rename and the
// directory after it, so that a power cut cannot bring back the old file or
// leave an empty one. The file gets mode 0644. On failure `error` (when
// given) says what failed and why, and no temporary file is left; `path` is
// as it was, unless only the closing sync of the directory failed (the new
// file is then in place, but perhaps not yet on storage).
bool write(const std::string& path, const std::string& content, bool sync, std::string* error = nullptr);

}  // namespace filebuffer

// The two roots the service runs on: slot 0 the binary root, slot 1 the
// user-data root. Other slots are free for later use.
class GlobalPathCfg {
public:
    static void set(int slot, const std::string& path);
    static std::string get(int slot);
};
