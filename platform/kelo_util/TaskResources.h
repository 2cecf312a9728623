#pragma once

#include <cstdint>
#include <utility>

// What each task reads and writes of a frame, as unions of "RESOURCE" bits
// (1 frame time, 2 large image, 4 small image, 8 class-detector boxes, 16
// part-detector boxes, 32 tracker box, 64 marked faces):
//
//   task                 reads       writes
//   1 class detector     4           8
//   2 part detector      4           16
//   3 tracker            2           32
//   4 controller         2|4         -
//   5 auto-framing       2|16        -
//   6 face               2|16        64
//   7 hand pose          2|16        -
//   8 re-identification  4|8         -
//   9 mix                -           -
//   10 message           1           -
//   11 hand tracker      2           -
//   12 whiteboard        1|2|4       -
//
// The pair is (reads, writes); any other task id reads and writes nothing.
std::pair<uint64_t, uint64_t> query_TaskResourceUnionGlobal(uint64_t taskId);
