#include "script/session.hpp"

#include <filesystem>

#include "common/text.hpp"

namespace rig::script {

void Session::load(const std::string& path) {
    lines_.clear();
    written_.clear();
    overflow_ = false;
    path_ = path;
    add({Op::Load, path});
}

void Session::value(uint32_t token, const std::string& text) {
    auto [it, fresh] = written_.emplace(token, text);
    if (!fresh && it->second == text) return;
    it->second = text;
    add({Op::Set, std::to_string(token) + "=" + text});
}

void Session::update() {
    if (!lines_.empty() && lines_.back().op == Op::Update)
        ++lines_.back().updates;
    else
        add({Op::Update, "", 1});
}

void Session::click(int x, int y, uint32_t event) {
    add({Op::Click, std::to_string(x) + " " + std::to_string(y) + " " + hex(event, 8)});
}

void Session::add(Line line) {
    if (lines_.size() >= kMaxLines)
        overflow_ = true;
    else
        lines_.push_back(std::move(line));
}

std::string Session::text(const std::string& picture) const {
    if (overflow_)
        return "# " + std::filesystem::path(path_).filename().string() + ": more than " + std::to_string(kMaxLines) +
               " lines; left out\n";
    std::string text;
    for (const Line& l : lines_) {
        text += op_name(l.op);
        if (l.op == Op::Update) {
            if (l.updates > 1) text += " " + std::to_string(l.updates);
        } else {
            text += " " + l.args;
        }
        text += "\n";
    }
    return text + op_name(Op::Picture) + " " + picture + "\n";
}

}  // namespace rig::script
