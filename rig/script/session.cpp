#include "script/session.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "values/values.hpp"

namespace rig::script {

namespace {

Step step_of(std::string_view verb_name) {
    Step s{};
    s.verb = &verb(verb_name);
    return s;
}

}  // namespace

void Session::load(const std::string& path) {
    lines_.clear();
    written_.clear();
    folded_steps_ = folded_clicks_ = 0;
    fold_lines_ = 0;
    path_ = path;
    Step s = step_of("load");
    s.path = path;
    add(std::move(s));
}

void Session::value(uint32_t token, const std::string& text) {
    auto [it, fresh] = written_.emplace(token, text);
    if (!fresh && it->second == text) return;
    it->second = text;
    Step s = step_of("set");
    s.settings = {values::setting(token, text)};
    add(std::move(s));
}

void Session::update() {
    // An update line holds as many frames as a script line may ask for; more start the next.
    if (!lines_.empty() && lines_.back().verb == &verb("update") && lines_.back().frames < values::kFrameCount.high)
        ++lines_.back().frames;
    else
        add(step_of("update"));
}

void Session::click(int x, int y, uint32_t event) {
    Step s = step_of("click");
    s.x = x;
    s.y = y;
    s.event = event;
    add(std::move(s));
}

void Session::add(Step step) {
    if (lines_.size() >= kMaxLines) fold();
    lines_.push_back(std::move(step));
}

// The older half of the lines becomes the state it led to: the load line, one
// set line of the variables as they then stood, update lines of its frames.
void Session::fold() {
    const size_t older = lines_.size() / 2;
    std::map<uint32_t, values::Setting> values;
    uint64_t frames = 0;
    for (size_t i = 1; i < older; ++i) {  // line 0 is the load line
        const Step& l = lines_[i];
        if (i > fold_lines_) ++folded_steps_;  // lines an earlier fold made are counted already
        if (l.verb == &verb("set"))
            for (const values::Setting& s : l.settings) values[s.token] = s;
        else if (l.verb == &verb("update"))
            frames += static_cast<uint64_t>(l.frames);
        else if (l.verb == &verb("click"))
            ++folded_clicks_;
    }
    std::vector<Step> kept{lines_[0]};
    if (!values.empty()) {
        Step set = step_of("set");
        for (const auto& [token, setting] : values) set.settings.push_back(setting);
        kept.push_back(std::move(set));
    }
    for (const auto most = static_cast<uint64_t>(values::kFrameCount.high); frames;) {
        Step update = step_of("update");
        update.frames = static_cast<int>(std::min(frames, most));
        frames -= static_cast<uint64_t>(update.frames);
        kept.push_back(std::move(update));
    }
    fold_lines_ = kept.size() - 1;
    kept.insert(kept.end(), std::make_move_iterator(lines_.begin() + static_cast<std::ptrdiff_t>(older)),
                std::make_move_iterator(lines_.end()));
    lines_ = std::move(kept);
}

std::string Session::text(const std::string& picture) const {
    std::string text;
    if (path_.find('\n') != std::string::npos)
        return "# " + quote(path_) + ": its path holds a line break, which a script line cannot; left out\n";
    if (folded_steps_)
        text += "# " + std::to_string(folded_steps_) +
                " earlier steps are folded into the state they led to (the variables' values and the frames played" +
                (folded_clicks_ ? "; what " + std::to_string(folded_clicks_) +
                                      " clicks did inside the module itself is not replayed"
                                : std::string()) +
                ")\n";
    for (const Step& s : lines_) text += line_of(s) + "\n";
    Step shown = step_of("picture");
    shown.name = picture;
    return text + line_of(shown) + "\n";
}

}  // namespace rig::script
