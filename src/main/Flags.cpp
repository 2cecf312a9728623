#include "main/Flags.h"

DEFINE_string(glogLogDir, "", "the log dir of glog");
DEFINE_string(glogStderrThreshold, "FATAL", "threshold of logs sent to stderr in addition to log files");
// MiB, 4 or more (smaller values are taken as 4).
DEFINE_int32(max_log_dir_mb, 64,
             "MiB of the service's log files kept in the log dir; past it the oldest files are removed");
// Accepted for the device's launch scripts; nothing reads them.
DEFINE_int32(interval, 5, "seconds of two run_once, negative means run only once");
DEFINE_string(autoTestOpt, "",
              "auto-test option. empty: normally run; SimulateCamera: simulate camera + auto select. ");
DEFINE_string(binaryRootPath, "", "the binary root path of vorda");
DEFINE_string(userdataRootPath, "", "the user data root path of vorda");
