/*
 * Decodes the parts that view requests share: the int32 id at the payload's start, the simplified
 * record, and the name that follows the id. It also builds id-only request rows on top of
 * request_row.
 */
#include "Command/ViewRows.h"

#include <glog/logging.h>

#include <cstring>
#include <string>

#include "kelo_core/LogLimit.h"

int32_t view_id_of(std::string_view payload) {
    int32_t id = 0;
    // Copies four bytes in host byte order; by_view_id_row's minimum of kViewIdSize bytes makes
    // sure they are there.
    std::memcpy(&id, payload.data(), sizeof(id));
    return id;
}

PresetData view_record_of(std::string_view payload) {
    PresetData data;
    data.parse_as_simplified(reinterpret_cast<const uint8_t*>(payload.data()),
                             static_cast<int>(payload.size()));
    return data;
}

bool view_name_of(std::string_view payload, std::string& stored) {
    return preset_name_encode(std::string(payload.substr(kViewIdSize)), stored);
}

OptionCommand by_view_id_row(int id, const char* name, std::function<SetResult(int32_t)> step) {
    return request_row(id, name, kViewIdSize, [step](std::string_view p, const OptionCommand::Log& log) {
        const int32_t viewId = view_id_of(p);
        log(std::to_string(viewId));
        return step(viewId);
    });
}

Preset log_view_record(const PresetData& data, const OptionCommand::Log& log) {
    // The record is logged as received, before the repair below.
    log(data.print());
    const Preset repaired(data, true);
    LOG_LIMITED(WARNING) << "Preset Data: " << repaired.get().print();
    return repaired;
}
