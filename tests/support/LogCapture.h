#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

// Records every glog line made while it lives, so that tests can assert the
// service's log texts.
class LogCapture : public google::LogSink {
public:
    struct Line {
        google::LogSeverity severity;
        std::string text;
    };

    LogCapture();
    ~LogCapture() override;

    void send(google::LogSeverity severity, const char* full_filename, const char* base_filename, int line,
              const struct ::tm* tm_time, const char* message, size_t message_len) override;

    std::vector<Line> lines() const;
    // Lines containing `needle` (at `severity`, or any when -1).
    std::vector<std::string> find(const std::string& needle, int severity = -1) const;
    bool contains(const std::string& needle, int severity = -1) const {
        return !find(needle, severity).empty();
    }
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};
