/*
 * Supplies the fixed registry pieces every option shares: the list of all option types, each
 * type's name, a factory that makes one option object per type, the orientation suffix used by
 * presence-test log lines, and OptionBase's default serialize. The factory creates each option
 * with its default constructor arguments, and the object is not kept anywhere here.
 */
#include "Settings/OptionBase.h"

#include "Settings/AutoFramingOption.h"
#include "Settings/ControllerOption.h"
#include "Settings/DesktopViewOption.h"
#include "Settings/GimbalOption.h"
#include "Settings/HandTrackingOption.h"
#include "Settings/HandposeOption.h"
#include "Settings/SingleSwitchOptions.h"

namespace {

// Must list each OptionType once. getAllOptionTypes builds its set from this array, so a type left
// out here is missing for any caller that iterates that set.
constexpr OptionType kAllTypes[] = {
    OptionType::Work,         OptionType::Controller,   OptionType::WhiteBoard, OptionType::DesktopView,
    OptionType::LookdownView, OptionType::HandTracking, OptionType::Face,       OptionType::ReID,
    OptionType::Handpose,     OptionType::AutoFraming,  OptionType::Gimbal,
};

}  // namespace

// Covers every enumerator. The fallback text is reached only by a value cast from outside 0 to 10.
const char* option_type_name(OptionType type) {
    switch (type) {
        case OptionType::Work:
            return "work_option";
        case OptionType::Controller:
            return "controller_option";
        case OptionType::WhiteBoard:
            return "whiteboard_option";
        case OptionType::DesktopView:
            return "desktop_view_option";
        case OptionType::LookdownView:
            return "lookdown_view_option";
        case OptionType::HandTracking:
            return "hand_tracking_option";
        case OptionType::Face:
            return "face_option";
        case OptionType::ReID:
            return "reid_option";
        case OptionType::Handpose:
            return "handpose_option";
        case OptionType::AutoFraming:
            return "auto_framing_option";
        case OptionType::Gimbal:
            return "gimbal_option";
    }
    return "unknown_option";
}

OptionBase::OptionBase(OptionType type, std::string name) : type_(type), name_(std::move(name)) {
    LOG(WARNING) << "init for " << name_ << ", type=" << static_cast<int>(type_);
}

// Asks for the size, then writes into a buffer of exactly that size. With the base's size of 0 the
// write is skipped and an empty buffer comes back. Subclasses whose encoding can change between
// the two calls override this.
Buffer::Ptr OptionBase::serialize() const {
    const int n = serialize_size();
    auto buffer = std::make_shared<BufferRaw>(static_cast<size_t>(n));
    if (n > 0) serialize_as_bytes(reinterpret_cast<uint8_t*>(buffer->data()), n);
    buffer->setSize(static_cast<size_t>(n));
    return buffer;
}

std::set<OptionType> getAllOptionTypes() {
    return std::set<OptionType>(std::begin(kAllTypes), std::end(kAllTypes));
}

std::string landscape_suffix(bool landscape) {
    return landscape ? "(landscape=1)" : "(landscape=0)";
}

// Every enumerator has a case. Any other value logs fatally, and the return after it is never
// reached.
OptionBase::Ptr produceOption(OptionType type) {
    switch (type) {
        case OptionType::Work:
            return std::make_shared<AiWorkOption>();
        case OptionType::WhiteBoard:
            return std::make_shared<AiWhiteBoardOption>();
        case OptionType::LookdownView:
            return std::make_shared<AiLookdownOption>();
        case OptionType::Face:
            return std::make_shared<AiFaceOption>();
        case OptionType::ReID:
            return std::make_shared<AiReIDOption>();
        case OptionType::DesktopView:
            return std::make_shared<AiDesktopViewOption>();
        case OptionType::HandTracking:
            return std::make_shared<AiHandTrackingOption>();
        case OptionType::Handpose:
            return std::make_shared<AiHandposeOption>();
        case OptionType::AutoFraming:
            return std::make_shared<AiAutoFramingOption>();
        case OptionType::Gimbal:
            return std::make_shared<AiGimbalOption>();
        case OptionType::Controller:
            return std::make_shared<AiControllerOption>();
    }
    LOG(FATAL) << "Unknown type: " << static_cast<int>(type);
    return nullptr;
}
