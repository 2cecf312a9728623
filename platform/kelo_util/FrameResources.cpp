#include "kelo_util/FrameReader.h"
#include "kelo_util/NetworkStore.h"

FrameReader::Ptr singleton_FrameReader() {
    static auto reader = std::make_shared<FrameReader>();
    return reader;
}

NetworkDetail::Ptr singleton_NetworkDetail() {
    static auto detail = std::make_shared<NetworkDetail>();
    return detail;
}

NetworkStore::Ptr singleton_NetworkStore() {
    static auto store = std::make_shared<NetworkStore>();
    return store;
}
