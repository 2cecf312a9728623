#pragma once

#include <glog/logging.h>

#include <memory>
#include <string>

// Base of everything a frame or a network holds as a resource (images,
// blobs, result maps). A resource has a zone (who made it), a name and a
// count of how often it was read.
class ResourceBase {
public:
    using Ptr = std::shared_ptr<ResourceBase>;

    ResourceBase() = default;
    ResourceBase(std::string zone, std::string name) : zone_(std::move(zone)), resName_(std::move(name)) {}
    virtual ~ResourceBase() = default;

    virtual std::string print() const {
        return "Zone: " + zone_ + ", resName: " + resName_ + ", readCnt: " + std::to_string(readCnt_);
    }
    // Drops what the resource holds for one frame; the base holds nothing.
    virtual void clean_content() {}

    const std::string& zone() const { return zone_; }
    const std::string& name() const { return resName_; }
    int read_count() const { return readCnt_; }
    void count_read() { ++readCnt_; }

protected:
    std::string zone_;
    std::string resName_;
    int readCnt_ = 0;
};

// The resource `src` as a T, sharing its ownership. A source that is empty
// or holds something else is a broken contract between a network and its
// resource store: the process ends naming `desc` (the caller's place) and
// the source's own description.
template <typename T>
std::shared_ptr<T> convert(const std::shared_ptr<ResourceBase>& src, const std::string& desc) {
    std::shared_ptr<T> ptr = std::dynamic_pointer_cast<T>(src);
    CHECK(ptr) << desc << ": not registered or wrong type, src desc = " << (src ? src->print() : "null");
    return ptr;
}
