#pragma once

#include <atomic>
#include <memory>

// The reader of the camera's frames. For now it keeps the view mode (the
// orientation frames are read in); frame access comes with the pipelines.
class FrameReader {
public:
    using Ptr = std::shared_ptr<FrameReader>;

    bool is_landscape() const { return landscape_.load(); }
    // Writes the flag only when it changes.
    void set_view_mode(bool landscape) {
        if (landscape_.load() != landscape) landscape_.store(landscape);
    }

private:
    std::atomic<bool> landscape_{true};
};

FrameReader::Ptr singleton_FrameReader();
