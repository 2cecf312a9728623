#include "Settings/USettingsPB.h"

std::shared_ptr<USettingsPB> USettingsPB::Instance() {
    static auto instance = std::make_shared<USettingsPB>();
    return instance;
}
