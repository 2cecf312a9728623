#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "Command/OptionFrame.h"
#include "Settings/Preset.h"

// What the commands on stored views (gimbal presets, region views, the
// region limit's init view) share: the id and view records of their
// requests, and the move to a view.

constexpr int kViewIdSize = 4;       // int32 id
constexpr int kViewRecordSize = 24;  // the simplified view record

int32_t view_id_of(std::string_view payload);
// The simplified record at the start of `payload` (at least kViewRecordSize bytes).
PresetData view_record_of(std::string_view payload);

// The name after the id of a rename request, in its stored form; false (logged)
// when the name is longer than a view's name may be.
bool view_name_of(std::string_view payload, std::string& stored);

// A request that names a view by its id: the id is read and logged as the
// "Call Data: " value, then `step` runs.
OptionCommand by_view_id_row(int id, const char* name, std::function<SetResult(int32_t)> step);

// Logs the record as it came ("Call Data: ") and as it would be stored once
// repaired against the device's ranges ("Preset Data: "); returns that
// repaired view, with no name and its camera actions not set.
Preset log_view_record(const PresetData& data, const OptionCommand::Log& log);
