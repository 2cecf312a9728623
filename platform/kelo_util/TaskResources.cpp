/*
 * Looks up a task id's (reads, writes) resource unions in a fixed switch; ids not listed, 9 among
 * them, fall to the default {0, 0}. For example, task 6 yields {18, 64}.
 */
#include "kelo_util/TaskResources.h"

std::pair<uint64_t, uint64_t> query_TaskResourceUnionGlobal(uint64_t taskId) {
    switch (taskId) {
        case 1:
            return {4, 8};
        case 2:
            return {4, 16};
        case 3:
            return {2, 32};
        case 4:
            return {2 | 4, 0};
        case 5:
            return {2 | 16, 0};
        case 6:
            return {2 | 16, 64};
        case 7:
            return {2 | 16, 0};
        case 8:
            return {4 | 8, 0};
        case 10:
            return {1, 0};
        case 11:
            return {2, 0};
        case 12:
            return {1 | 2 | 4, 0};
        default:
            return {0, 0};
    }
}
