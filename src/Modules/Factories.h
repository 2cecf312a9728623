#pragma once

#include <glog/logging.h>

#include <cstdint>
#include <memory>
#include <string>

#include "kelo_util/EnumStore.h"
#include "kelo_util/NetworkStore.h"

// Makes a runner of class N for network `id` from the network store and the
// network's resource store. A network the store cannot supply is a broken
// deployment: the process ends naming `desc` (the caller's place) and the
// network's name. The factory keeps no reference of its own.
template <typename N>
std::shared_ptr<N> produce_NetworkSpecific(uint64_t id, const std::string& desc) {
    const NetworkWrapperBase::Ptr pNetwork = singleton_NetworkStore()->fetch(static_cast<int>(id));
    CHECK(pNetwork) << desc
                    << ": cannot find network: " << singleton_EnumStore()->convert("NETWORK", id, "none");
    const FrameResourceStore::Ptr store = get_FrameResourceStore(static_cast<int>(id), true);
    return std::make_shared<N>(pNetwork, store);
}
