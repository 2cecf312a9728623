#include "Settings/AiOptions.h"

#include <glog/logging.h>

#include <mutex>
#include <string>

#include "kelo_core/LittleEndian.h"
#include "kelo_core/LogLimit.h"

namespace {

// Type byte and payload length in front of every payload of the whole export.
constexpr int kRecordHeaderSize = 5;

// Logs the start of the registry and reads the stored orientation (absent
// reads as portrait), before any option is made.
bool storedOrientation(const USettingsPB& store) {
    LOG(WARNING) << "AiOptions init.";
    return store.copy().landscape().value();
}

}  // namespace

AiOptions& AiOptions::Instance() {
    static AiOptions registry(USettingsPB::Instance());
    return registry;
}

// The members are made in OptionType order (their declaration order), each
// logging its init line.
AiOptions::AiOptions(std::shared_ptr<USettingsPB> store)
    : store_(std::move(store)),
      landscape_(storedOrientation(*store_)),
      work_option(std::make_shared<AiWorkOption>(store_)),
      controller_option(std::make_shared<AiControllerOption>(store_)),
      whiteboard_option(std::make_shared<AiWhiteBoardOption>(store_)),
      desktop_view_option(std::make_shared<AiDesktopViewOption>(store_)),
      lookdown_option(std::make_shared<AiLookdownOption>(store_)),
      hand_tracking_option(std::make_shared<AiHandTrackingOption>(store_)),
      face_option(std::make_shared<AiFaceOption>(store_)),
      reid_option(std::make_shared<AiReIDOption>(store_)),
      handpose_option(std::make_shared<AiHandposeOption>(store_)),
      auto_framing_option(std::make_shared<AiAutoFramingOption>(store_)),
      gimbal_option(std::make_shared<AiGimbalOption>(store_)),
      options_{work_option,       controller_option,    handpose_option,     face_option,
               reid_option,       hand_tracking_option, auto_framing_option, gimbal_option,
               whiteboard_option, desktop_view_option,  lookdown_option} {
    load();
}

void AiOptions::load() {
    // One orientation for all of them.
    std::lock_guard<std::recursive_mutex> gate(store_->edit_gate());
    for (const auto& option : options_) option->load();
}

void AiOptions::reset(bool landscape, bool alsoBoot) {
    std::lock_guard<std::recursive_mutex> gate(store_->edit_gate());
    store_->reset(landscape, alsoBoot);
    landscape_.store(landscape);
    load();
}

void AiOptions::set_landscape_or_portrait(bool landscape, bool alsoBoot) {
    // An option change either lands before the switch (in the old
    // orientation) or after the reload (in the new one), never in between.
    std::lock_guard<std::recursive_mutex> gate(store_->edit_gate());
    store_->set_landscale_or_portrait(landscape, alsoBoot);
    landscape_.store(landscape);
    load();
}

Buffer::Ptr AiOptions::serialize(OptionType type) const {
    for (const auto& option : options_) {
        if (option->type() == type) return option->serialize();
    }
    // The type comes from a peer's command: refused, the service goes on.
    LOG_LIMITED(ERROR) << "Unknown Option Type: " << static_cast<int>(type);
    return nullptr;
}

Buffer::Ptr AiOptions::serialize() const {
    std::vector<TLVOption> entries;
    size_t total = 0;
    for (const auto& option : options_) {
        entries.push_back({option->type(), option->serialize()});
        total += kRecordHeaderSize + static_cast<size_t>(entries.back().payload->size());
    }
    std::string out;
    out.reserve(total);
    for (const auto& entry : entries) {
        le::append8(out, static_cast<uint8_t>(entry.type));
        le::append32(out, static_cast<uint32_t>(entry.payload->size()));
        out.append(entry.payload->data(), static_cast<size_t>(entry.payload->size()));
    }
    CHECK_EQ(out.size(), total) << "Check failed: size >= l ";
    return BufferRaw::make(out);
}

nlohmann::json AiOptions::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["view_type"] = landscape_.load() ? "Landscape" : "Portrait";
    for (const auto& option : options_) out[option->name()] = option->to_json();
    return out;
}

AiAutoFramingOption::stData AiOptions::get_auto_framing_option() const {
    return auto_framing_option->get();
}
