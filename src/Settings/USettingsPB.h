#pragma once

#include <memory>

// The owner of the user's stored AI settings. Made at start-up.
class USettingsPB {
public:
    static std::shared_ptr<USettingsPB> Instance();
};
