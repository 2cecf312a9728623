/*
 * Registers itself as a glog sink for its lifetime. send appends each message under the mutex, and
 * every reader works under the same mutex.
 */
#include "support/LogCapture.h"

LogCapture::LogCapture() {
    google::AddLogSink(this);
}

LogCapture::~LogCapture() {
    google::RemoveLogSink(this);
}

void LogCapture::send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*,
                      const char* message, size_t message_len) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({severity, std::string(message, message_len)});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can read it while logging goes on.
    return lines_;
}

std::vector<std::string> LogCapture::find(const std::string& needle, int severity) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
        if ((severity < 0 || l.severity == severity) && l.text.find(needle) != std::string::npos) {
            out.push_back(l.text);
        }
    }
    return out;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}
