#pragma once
// Lets tests observe events as they are emitted, whatever the files do.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.hpp"

namespace kirvo::logging {

struct CapturedEvent {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    const std::string* field(std::string_view name) const {
        for (const auto& f : fields)
            if (f.first == name) return &f.second;
        return nullptr;
    }
};

// Installs (or, with an empty function, removes) a process-wide observer. While one is
// installed every level is enabled, so tests see TRACE events too.
void set_capture(std::function<void(const CapturedEvent&)> fn);

// Collects events for the lifetime of the object.
class EventCapture {
public:
    EventCapture();
    ~EventCapture();
    EventCapture(const EventCapture&) = delete;
    EventCapture& operator=(const EventCapture&) = delete;
    std::vector<CapturedEvent> events() const;
    bool has(Level level, std::string_view message) const;
    void clear();

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace kirvo::logging
