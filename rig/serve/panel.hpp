// The live panel's model: every gauge it serves, run as the simulator runs
// it (one update per frame at the panel rate), with the variables each gauge
// reads, its latest picture, a log of recent frames and of what the pilot did.
// Thread-safe: the frame loop and the HTTP handlers share one Panel.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host.hpp"

namespace rig::serve {

// The simulator redraws its panel 18 times a second; the live panel updates every gauge at that rate.
inline constexpr int kFrameRate = 18;

// A request the panel turns down, with the HTTP status that says why (4xx) and a short reason.
struct Refusal : std::runtime_error {
    Refusal(int status_, const std::string& reason) : std::runtime_error(reason), status(status_) {}
    int status;
};

class Panel {
public:
    // Loads every module and shows it (install, initialize, update). A file that
    // cannot be loaded throws, naming the file; a gauge that faults is kept, marked faulted.
    Panel(const std::vector<std::string>& modules, const HostOptions& options);

    void frame();  // one update of every gauge that has not faulted, and its picture

    nlohmann::json state() const;  // everything the page shows
    std::string picture(const std::string& gauge) const;  // the latest picture, PNG bytes

    // The page's requests; each throws Refusal and changes nothing when the request is bad.
    nlohmann::json click(const std::string& gauge, const nlohmann::json& body);
    nlohmann::json set_variable(const std::string& gauge, const nlohmann::json& body);
    nlohmann::json reload(const std::string& gauge);

    size_t size() const { return gauges_.size(); }

private:
    struct FrameCalls {
        uint64_t frame;
        std::vector<std::string> calls;
    };
    struct Gauge {
        std::string path, file, name;
        std::unique_ptr<Host> host;
        std::optional<std::string> fault;
        std::vector<uint32_t> tokens;  // the variables it reads, in the order it first read them
        std::map<uint32_t, std::string> readers;  // token -> which records read it ("string #1, standalone")
        std::string png;
        uint64_t picture_version = 0;
        int width = 0, height = 0;
        std::deque<FrameCalls> recent;  // service calls of the latest frames
    };

    Gauge& find(const std::string& id);
    const Gauge& find(const std::string& id) const;
    void show(Gauge& g);  // install, initialize, update
    void after_update(Gauge& g);
    void note_tokens(Gauge& g);
    void fault(Gauge& g, const std::string& what);
    void log(const Gauge& g, const std::string& text, bool error = false);

    HostOptions options_;
    mutable std::mutex mutex_;
    std::vector<Gauge> gauges_;
    uint64_t frame_ = 0;
    struct Entry {
        uint64_t seq, frame;
        std::string gauge, text;
        bool error;
    };
    std::deque<Entry> log_;
    uint64_t seq_ = 0;
};

}  // namespace rig::serve
