/*
 * Records what is done to one gauge as script steps and writes them back as script text. load()
 * empties the record and starts it with a load step; value(), click() and update() append through
 * add(), which raises a flag instead once kMaxLines steps are held. text() writes each step
 * through line_of().
 */
#include "script/session.hpp"

#include <filesystem>

#include "common/text.hpp"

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
    overflow_ = false;
    path_ = path;
    Step s = step_of("load");
    s.path = path;
    add(std::move(s));
}

void Session::value(uint32_t token, const std::string& text) {
    auto [it, fresh] = written_.emplace(token, text);
    // emplace() leaves an existing entry alone, so a known token still holds its last written text
    // here: 600 given twice makes one set line, 600 then 0 makes two.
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
    if (lines_.size() >= kMaxLines)
        overflow_ = true;
    else
        lines_.push_back(std::move(step));
}

std::string Session::text(const std::string& picture) const {
    if (overflow_)
        return "# " + std::filesystem::path(path_).filename().string() + ": more than " + std::to_string(kMaxLines) +
               " lines; left out\n";
    std::string text;
    for (const Step& s : lines_) text += line_of(s) + "\n";
    Step shown = step_of("picture");
    shown.name = picture;
    return text + line_of(shown) + "\n";
}

}  // namespace rig::script
