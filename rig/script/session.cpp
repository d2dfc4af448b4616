#include "script/session.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "values/values.hpp"

namespace rig::script {

void Session::load(const std::string& path) {
    lines_.clear();
    written_.clear();
    folded_steps_ = folded_clicks_ = 0;
    fold_lines_ = 0;
    path_ = path;
    add({Op::Load, word(path)});
}

void Session::value(uint32_t token, const std::string& text) {
    auto [it, fresh] = written_.emplace(token, text);
    if (!fresh && it->second == text) return;
    it->second = text;
    add({Op::Set, std::to_string(token) + "=" + text});
}

void Session::update() {
    if (!lines_.empty() && lines_.back().op == Op::Update &&
        lines_.back().updates < static_cast<uint64_t>(values::kFrameCount.high))
        ++lines_.back().updates;
    else
        add({Op::Update, "", 1});
}

void Session::click(int x, int y, uint32_t event) {
    add({Op::Click, std::to_string(x) + " " + std::to_string(y) + " " + hex(event, 8)});
}

void Session::add(Line line) {
    if (lines_.size() >= kMaxLines) fold();
    lines_.push_back(std::move(line));
}

// The older half of the lines becomes the state it led to: the load line, one
// set line of the variables as they then stood, one update line of its frames.
void Session::fold() {
    const size_t older = lines_.size() / 2;
    std::map<uint32_t, std::string> values;
    uint64_t frames = 0;
    for (size_t i = 1; i < older; ++i) {  // line 0 is the load line
        const Line& l = lines_[i];
        if (i > fold_lines_) ++folded_steps_;  // lines an earlier fold made are counted already
        if (l.op == Op::Set) {
            // "TOKEN=VALUE" as value() wrote it, or several from an earlier fold.
            for (size_t at = 0; at < l.args.size();) {
                const size_t end = std::min(l.args.find(' ', at), l.args.size());
                const std::string item = l.args.substr(at, end - at);
                const size_t eq = item.find('=');
                values[static_cast<uint32_t>(std::stoul(item.substr(0, eq)))] = item.substr(eq + 1);
                at = end + 1;
            }
        } else if (l.op == Op::Update) {
            frames += l.updates;
        } else if (l.op == Op::Click) {
            ++folded_clicks_;
        }
    }
    std::vector<Line> kept{lines_[0]};
    std::string set;
    for (const auto& [token, value] : values) set += (set.empty() ? "" : " ") + std::to_string(token) + "=" + value;
    if (!set.empty()) kept.push_back({Op::Set, set});
    for (const auto most = static_cast<uint64_t>(values::kFrameCount.high); frames;) {
        kept.push_back({Op::Update, "", std::min(frames, most)});
        frames -= kept.back().updates;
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
