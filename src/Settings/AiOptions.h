#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "Settings/AutoFramingOption.h"
#include "Settings/ControllerOption.h"
#include "Settings/DesktopViewOption.h"
#include "Settings/GimbalOption.h"
#include "Settings/HandTrackingOption.h"
#include "Settings/HandposeOption.h"
#include "Settings/OptionBase.h"
#include "Settings/SingleSwitchOptions.h"
#include "kelo_core/Buffer.h"

// The registry of the eleven options: one object of each option class, made
// once and shared by everything that reads or changes options, and the
// orientation their data reflects.
//
// The whole export (serialize()) is one record per option in the registry
// order, back to back, with no count or padding:
//
//   offset  size  content
//   0       1     option type (OptionType value, 0 to 10)
//   1       4     length n of the payload, signed 32-bit little-endian
//   5       n     the option's binary form (empty for the controller option,
//                 which has none)
//
// Thread safety: the members are set by the constructor and never replaced;
// the orientation flag is atomic; each option guards its own data. An
// orientation switch holds the store's edit gate from the store's switch to
// the last reload, so no option change lands between them.
class AiOptions {
    // Declared first: the constructor logs its start and reads the stored
    // orientation before it makes the options.
    const std::shared_ptr<USettingsPB> store_;
    std::atomic<bool> landscape_;

public:
    // One entry of the whole export.
    struct TLVOption {
        OptionType type;
        Buffer::Ptr payload;
    };

    // The registry on the process-wide settings store, made on first use.
    static AiOptions& Instance();
    // A registry on `store`: logs "AiOptions init.", makes the options (each
    // logs its init line) and loads them.
    explicit AiOptions(std::shared_ptr<USettingsPB> store);
    AiOptions(const AiOptions&) = delete;
    AiOptions& operator=(const AiOptions&) = delete;

    // Every option reads its data from the current orientation, in the
    // registry order.
    void load();
    void reload() { load(); }
    // Resets the store (see USettingsPB::reset), takes the orientation and reloads.
    void reset(bool landscape, bool alsoBoot);
    // Switches the store's orientation (which rewrites the settings file),
    // takes it and reloads every option, even when it did not change.
    void set_landscape_or_portrait(bool landscape, bool alsoBoot);
    bool is_landscape() const { return landscape_.load(); }

    // The bare binary form of the option of `type`. A type no option has
    // (it comes from a peer's command) is refused: logged, null returned.
    Buffer::Ptr serialize(OptionType type) const;
    // The whole export, see above.
    Buffer::Ptr serialize() const;
    // "view_type" ("Landscape" or "Portrait") and one member per option,
    // keyed by its name.
    nlohmann::json to_json() const;
    AiAutoFramingOption::stData get_auto_framing_option() const;

    // The options in the registry order.
    const std::vector<OptionBase::Ptr>& options() const { return options_; }

    const std::shared_ptr<AiWorkOption> work_option;
    const std::shared_ptr<AiControllerOption> controller_option;
    const std::shared_ptr<AiWhiteBoardOption> whiteboard_option;
    const std::shared_ptr<AiDesktopViewOption> desktop_view_option;
    const std::shared_ptr<AiLookdownOption> lookdown_option;
    const std::shared_ptr<AiHandTrackingOption> hand_tracking_option;
    const std::shared_ptr<AiFaceOption> face_option;
    const std::shared_ptr<AiReIDOption> reid_option;
    const std::shared_ptr<AiHandposeOption> handpose_option;
    const std::shared_ptr<AiAutoFramingOption> auto_framing_option;
    const std::shared_ptr<AiGimbalOption> gimbal_option;

private:
    std::vector<OptionBase::Ptr> options_;
};
