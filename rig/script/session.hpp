// A gauge's session written as a script: what was done to it since it was
// (re)loaded, step by step, so that `run` plays it again. The live panel
// keeps one per gauge. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "script/script.hpp"

namespace rig::script {

class Session {
public:
    // Starts again from `load PATH`: the gauge was (re)loaded.
    void load(const std::string& path);
    // A variable the gauge reads, as its text now: a set line when it differs from the one last written.
    void value(uint32_t token, const std::string& text);
    void update();  // one frame; frames in a row make one `update N` line
    void click(int x, int y, uint32_t event);

    // The session's lines, then `picture NAME` for the picture the gauge shows now.
    std::string text(const std::string& picture) const;

    static constexpr size_t kMaxLines = 100000;

private:
    // Each line a step, written by its verb's row (verbs.hpp); frames in a row make one update step.
    void add(Step step);

    std::vector<Step> lines_;
    std::map<uint32_t, std::string> written_;  // token -> the value the last set line gave it
    bool overflow_ = false;
    std::string path_;
};

}  // namespace rig::script
