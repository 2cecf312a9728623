#include "Command/ViewRows.h"

#include <glog/logging.h>

#include <cstring>
#include <limits>
#include <string>

#include "kelo_core/LogLimit.h"

int32_t view_id_of(std::string_view payload) {
    int32_t id = 0;
    std::memcpy(&id, payload.data(), sizeof(id));
    return id;
}

PresetData view_record_of(std::string_view payload) {
    PresetData data;
    data.parse_as_simplified(reinterpret_cast<const uint8_t*>(payload.data()),
                             static_cast<int>(payload.size()));
    return data;
}

OptionCommand by_view_id_row(int id, const char* name, std::function<SetResult(int32_t)> step) {
    return request_row(id, name, kViewIdSize, [step](std::string_view p, const OptionCommand::Log& log) {
        const int32_t viewId = view_id_of(p);
        log(std::to_string(viewId));
        return step(viewId);
    });
}

Preset log_view_record(const PresetData& data, const OptionCommand::Log& log) {
    log(data.print());
    const Preset repaired(data, true);
    LOG_LIMITED(WARNING) << "Preset Data: " << repaired.get().print();
    return repaired;
}

PresetControlParam view_move(float speed) {
    PresetControlParam p;
    p.gimbal = true;
    p.zoom = true;
    p.crop = false;
    p.base = false;
    p.speed = speed;
    return p;
}

PresetAllowedError view_tolerance() {
    constexpr float kAny = std::numeric_limits<float>::max();
    PresetAllowedError e;
    e.pan = 2.0f;
    e.pitch = 2.0f;
    e.ratio = 0.03f;
    e.roll = e.cx = e.cy = e.alpha = e.base_pitch = kAny;
    return e;
}
