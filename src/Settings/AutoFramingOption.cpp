/*
 * Implements the auto-framing option on the Option base. Its nine values are read from and written
 * to the store's auto_framing_options message, encoded in a fixed binary form for peers, and
 * rendered as JSON. The same factory values serve both orientations, and read_from ignores the
 * orientation as well. parse_from_bytes decodes a whole record before changing anything, then
 * replaces the data and calls sync() under the edit gate.
 */
#include "Settings/AutoFramingOption.h"

#include <glog/logging.h>

#include "Settings/OptionCodec.h"
#include "kelo_core/LogLimit.h"

namespace {

// Factory values, the same in landscape and portrait.
const AiAutoFramingOptionData kFactory = {
    0,      // work_mode
    4.0f,   // max_crop_ratio
    2.0f,   // ctx_padding_factor
    1.2f,   // ctx_min_padding_factor
    true,   // height_padding
    false,  // alpha_has_composition_priority
    0.5f,   // x_ref
    0.33f,  // y_ref
    true,   // wait_for_stable
};

// Writes the fields in struct order. The form carries no tags, so parse_from_bytes must read them
// back in exactly this order and with the same widths.
std::string encode(const AiAutoFramingOptionData& d) {
    optioncodec::Writer w;
    w.i32(d.work_mode);
    w.f32(d.max_crop_ratio);
    w.f32(d.ctx_padding_factor);
    w.f32(d.ctx_min_padding_factor);
    w.flag(d.height_padding);
    w.flag(d.alpha_has_composition_priority);
    w.f32(d.x_ref);
    w.f32(d.y_ref);
    w.flag(d.wait_for_stable);
    return w.bytes();
}

}  // namespace

AiAutoFramingOption::AiAutoFramingOption(std::shared_ptr<USettingsPB> store)
    : Option(OptionType::AutoFraming, option_type_name(OptionType::AutoFraming),
             "fetch auto-framing option for ", std::move(store)) {}

AiAutoFramingOption::stData AiAutoFramingOption::default_val(bool /*landscape*/) const {
    return kFactory;
}

// complete starts true and is handed to presenceTaker, whose calls are what can clear it. In
// protobuf, value() on an absent submessage reads its default instance, so each argument can be
// evaluated safely even when its field is missing.
bool AiAutoFramingOption::read_from(const USettings::AiSettings& settings, bool /*landscape*/,
                                    stData& out) const {
    // This option's presence lines carry no orientation suffix.
    if (!settings.has_auto_framing_options()) {
        // Without the message nothing is read and out keeps what it held.
        LOG(WARNING) << "settings.has_auto_framing_options() failed.";
        return false;
    }
    const auto& pb = settings.auto_framing_options();
    bool complete = true;
    auto take = presenceTaker(complete);
    take(pb.has_work_mode(), "settings.auto_framing_options().has_work_mode() failed.",
         pb.work_mode().value(), out.work_mode);
    take(pb.has_max_crop_ratio(), "settings.auto_framing_options().has_max_crop_ratio() failed.",
         pb.max_crop_ratio().value(), out.max_crop_ratio);
    take(pb.has_ctx_padding_factor(), "settings.auto_framing_options().has_ctx_padding_factor() failed.",
         pb.ctx_padding_factor().value(), out.ctx_padding_factor);
    take(pb.has_ctx_min_padding_factor(),
         "settings.auto_framing_options().has_ctx_min_padding_factor() failed.",
         pb.ctx_min_padding_factor().value(), out.ctx_min_padding_factor);
    take(pb.has_height_padding(), "settings.auto_framing_options().has_height_padding() failed.",
         pb.height_padding().value(), out.height_padding);
    take(pb.has_alpha_has_composition_priority(),
         "settings.auto_framing_options().has_alpha_has_composition_priority() failed.",
         pb.alpha_has_composition_priority().value(), out.alpha_has_composition_priority);
    take(pb.has_x_ref(), "settings.auto_framing_options().has_x_ref() failed.", pb.x_ref().value(),
         out.x_ref);
    take(pb.has_y_ref(), "settings.auto_framing_options().has_y_ref() failed.", pb.y_ref().value(),
         out.y_ref);
    take(pb.has_wait_for_stable(), "settings.auto_framing_options().has_wait_for_stable() failed.",
         pb.wait_for_stable().value(), out.wait_for_stable);
    return complete;
}

// Sets all nine fields, so after a write read_from finds every field present.
void AiAutoFramingOption::write_to(const stData& value, USettings::AiSettings& settings) const {
    auto* pb = settings.mutable_auto_framing_options();
    pb->mutable_work_mode()->set_value(value.work_mode);
    pb->mutable_max_crop_ratio()->set_value(value.max_crop_ratio);
    pb->mutable_ctx_padding_factor()->set_value(value.ctx_padding_factor);
    pb->mutable_ctx_min_padding_factor()->set_value(value.ctx_min_padding_factor);
    pb->mutable_height_padding()->set_value(value.height_padding);
    pb->mutable_alpha_has_composition_priority()->set_value(value.alpha_has_composition_priority);
    pb->mutable_x_ref()->set_value(value.x_ref);
    pb->mutable_y_ref()->set_value(value.y_ref);
    pb->mutable_wait_for_stable()->set_value(value.wait_for_stable);
}

// Encodes a snapshot taken by get(); copyOut decides what a too-small size gives.
int AiAutoFramingOption::serialize_as_bytes(uint8_t* out, int size) const {
    return optioncodec::copyOut(encode(get()), out, size);
}

// Decodes into a local first, so a short buffer is refused without changing the stored option.
int AiAutoFramingOption::parse_from_bytes(const uint8_t* in, int size) {
    optioncodec::Reader r(in, size);
    stData d;
    d.work_mode = r.i32();
    d.max_crop_ratio = r.f32();
    d.ctx_padding_factor = r.f32();
    d.ctx_min_padding_factor = r.f32();
    d.height_padding = r.flag();
    d.alpha_has_composition_priority = r.flag();
    d.x_ref = r.f32();
    d.y_ref = r.f32();
    d.wait_for_stable = r.flag();
    // ok() is checked once after all reads, so the Reader must report any read that ran past size.
    if (!r.ok()) {
        LOG_LIMITED(ERROR) << "auto-framing option refused: " << kSize << " bytes needed. size=" << size;
        return 0;
    }
    // The gate is held across set() and sync(), so no other edit under the same gate lands between
    // them.
    const auto gate = edit_gate();
    data.set(d);
    sync();
    // kSize is returned even when size is larger; bytes past the record are ignored.
    return kSize;
}

// The floats are widened to double, so JSON can show more digits than the stored value, as with
// 0.33f.
nlohmann::json AiAutoFramingOption::to_json() const {
    const stData d = get();
    return {
        {"work_mode", d.work_mode},
        {"max_crop_ratio", static_cast<double>(d.max_crop_ratio)},
        {"ctx_padding_factor", static_cast<double>(d.ctx_padding_factor)},
        {"ctx_min_padding_factor", static_cast<double>(d.ctx_min_padding_factor)},
        {"height_padding", d.height_padding},
        {"alpha_has_composition_priority", d.alpha_has_composition_priority},
        {"x_ref", static_cast<double>(d.x_ref)},
        {"y_ref", static_cast<double>(d.y_ref)},
        {"wait_for_stable", d.wait_for_stable},
    };
}
