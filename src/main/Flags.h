/*
 * Declares the gflags defined in Flags.cpp so other files read their values.
 */
#pragma once

#include <gflags/gflags.h>

DECLARE_string(glogLogDir);
DECLARE_string(glogStderrThreshold);
DECLARE_int32(max_log_dir_mb);
DECLARE_int32(interval);
DECLARE_string(autoTestOpt);
DECLARE_string(binaryRootPath);
DECLARE_string(userdataRootPath);
