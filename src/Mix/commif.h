#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Proto/Serialization.h"
#include "UserInfo/TargetGroup.h"
#include "UserInfo/TargetProperty.h"

// The common facade: how tasks, callbacks, command handlers, the HTTP view
// and work-mode changes reach the target store and the selection status
// without holding them, plus the factory reset, the residual exchange and
// the user-database texts. Every function takes the singleton it needs on
// each call and runs on its caller's thread.
namespace commif {

// Targets.
void clear();
void clear(uint32_t id);
void clear(const std::vector<uint32_t>& ids);
TargetSnapshot fetch_targetprop(uint64_t updater);
// Waits, without time-out, until at least one target exists.
TargetSnapshot fetch_targetprop_block(uint64_t updater);
bool update_bodyroi(const TargetProperty& prop);
bool update_alive(const TargetProperty& prop);
bool update_reid(const TargetProperty& prop);
bool update_face(const TargetProperty& prop);
// The number of accepted entries.
int update_bodyroi(const TargetSnapshot& props);
int update_alive(const TargetSnapshot& props);
int update_reid(const TargetSnapshot& props);
int update_face(const TargetSnapshot& props);
uint32_t target_num();

// Selection status.
bool is_selecting();
// Returns once the selecting flag equals `wanted`; no time-out.
void is_selecting_block(bool wanted);

// Every user setting back to its factory value, landscape selected (also for
// start-up) for the options and the frame reader, the file rewritten and the
// options reloaded from it.
void factory_reset();

// The residual record, kept by an outside service across a reset of the
// program. All exchanges of the process are serialised by one recursive
// lock; a caller may hold it around several exchanges.
std::unique_lock<std::recursive_mutex> residual_guard();
// False (with an ERROR) when the service does not confirm within the
// requester's time-out.
bool residual_set(const Residual& residual);
// Empty (with an ERROR) when the service does not answer within the
// requester's time-out or its answer does not parse.
std::shared_ptr<Residual> residual_get();

namespace userinfo {

using ErrorCode = int32_t;

// The configured directories of the user database, read once.
std::string jsonDirPrefix();
std::string jpegDirPrefix();
// The text of a user-database result code.
std::string print(ErrorCode code);

}  // namespace userinfo
}  // namespace commif
