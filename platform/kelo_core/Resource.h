#pragma once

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
