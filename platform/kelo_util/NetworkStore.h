#pragma once

#include <memory>

// The catalogue of the neural networks (their blobs and shapes) and the store
// that runs them. Both are made at start-up; what they hold arrives with the
// perception code.
class NetworkDetail {
public:
    using Ptr = std::shared_ptr<NetworkDetail>;
};

class NetworkStore {
public:
    using Ptr = std::shared_ptr<NetworkStore>;
};

NetworkDetail::Ptr singleton_NetworkDetail();
NetworkStore::Ptr singleton_NetworkStore();
