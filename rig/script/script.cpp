#include "script/script.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <memory>
#include <sstream>

#include "common/files.hpp"
#include "common/stop.hpp"
#include "common/text.hpp"
#include "host/account.hpp"
#include "host/layout.hpp"
#include "render/animation.hpp"
#include "render/render.hpp"

namespace rig::script {

namespace {

constexpr int kBadLine = 2;
constexpr int kFault = 1;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

// A line's words up to its comment: words part at blanks, a word in double
// quotes may hold blanks and # (\" and \\ inside stand for " and \). `code`
// gets the line without its comment. Throws invalid_argument for a quote that
// does not end.
std::vector<std::string> words(std::string_view line, std::string_view& code) {
    std::vector<std::string> out;
    size_t i = 0;
    while (true) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i == line.size() || line[i] == '#') break;
        std::string w;
        if (line[i] == '"') {
            const size_t open = i++;
            for (; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) ++i;
                w += line[i];
            }
            if (i == line.size())
                throw std::invalid_argument("the quote at column " + std::to_string(open + 1) + " does not end");
            ++i;
            if (i < line.size() && !blank(line[i]) && line[i] != '#')
                throw std::invalid_argument("a quoted word ends at its closing quote (column " + std::to_string(i) +
                                            ")");
        } else {
            while (i < line.size() && !blank(line[i]) && line[i] != '#') w += line[i++];
        }
        out.push_back(std::move(w));
    }
    code = line.substr(0, i);
    return out;
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// A whole-number word of a line, named as the command line names the same option ("X: ...").
int64_t whole(const std::string& text, const char* what, const values::Range& range) {
    try {
        return values::whole(text, range);
    } catch (const values::ValueError& e) {
        throw std::invalid_argument(std::string(what) + ": " + e.what());
    }
}

int frame_count(const std::string& text, const char* what) {
    return static_cast<int>(whole(text, what, values::kFrameCount));
}

bool good_name(const std::string& name) {
    if (name.empty() || name[0] == '.' || name[0] == '-') return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

Step parse_line(const std::vector<std::string>& w) {
    Step s{};
    const std::string& cmd = w[0];
    const size_t n = w.size() - 1;  // arguments
    if (cmd == "load") {
        if (n != 1) throw std::invalid_argument(n == 0 ? "load needs a module PATH" : "load takes one PATH");
        s.op = Op::Load;
        s.path = w[1];
    } else if (cmd == "panel") {
        if (n != 1)
            throw std::invalid_argument(n == 0 ? "panel needs the PATH of a panel configuration" : "panel takes one PATH");
        s.op = Op::Panel;
        s.path = w[1];
    } else if (cmd == "set") {
        if (n == 0) throw std::invalid_argument("set needs at least one TOKEN=VALUE");
        s.op = Op::Set;
        for (size_t i = 1; i < w.size(); ++i) s.settings.push_back(values::setting(w[i]));
    } else if (cmd == "click") {
        if (n < 2) throw std::invalid_argument("click needs X and Y");
        if (n > 3)
            throw std::invalid_argument("click takes X Y [EVENT]; " + quote(w[4], '\'') + " is one word too many");
        s.op = Op::Click;
        s.x = static_cast<int>(whole(w[1], "X", values::kClickCoordinate));
        s.y = static_cast<int>(whole(w[2], "Y", values::kClickCoordinate));
        if (n == 3) s.event = static_cast<uint32_t>(whole(w[3], "EVENT", values::kEventMask));
    } else if (cmd == "update") {
        if (n > 1) throw std::invalid_argument("update takes one COUNT of frames at most");
        s.op = Op::Update;
        if (n == 1) s.frames = frame_count(w[1], "update's COUNT");
    } else if (cmd == "use") {
        if (n != 1)
            throw std::invalid_argument(n == 0 ? "use needs the PATH of a loaded module" : "use takes one PATH");
        s.op = Op::Use;
        s.path = w[1];
    } else if (cmd == "ramp") {
        if (n != 4) throw std::invalid_argument("ramp needs TOKEN FROM TO FRAMES, e.g. ramp 73 600 0 540");
        s.op = Op::Ramp;
        s.settings = {values::setting(w[1] + "=" + w[2]), values::setting(w[1] + "=" + w[3])};
        if (s.settings[0].is_word)
            throw std::invalid_argument("token " + w[1] +
                                        " holds a packed word, which does not move in a straight line; use set");
        s.frames = frame_count(w[4], "ramp's FRAMES");
    } else if (cmd == "render" || cmd == "picture") {
        if (n == 0) throw std::invalid_argument(cmd + " needs a NAME");
        s.op = cmd == "render" ? Op::Render : Op::Picture;
        s.name = w[1];
        if (!good_name(s.name))
            throw std::invalid_argument(cmd + " name " + quote(s.name, '\'') +
                                        " must be letters, digits, '-', '_' or '.', not starting with '.' or '-'");
        if (s.name == kSheetName) throw std::invalid_argument(cmd + " name '" + s.name + "' is the contact sheet's");
        for (size_t i = 2; i < w.size(); ++i) {
            const std::string& opt = w[i];
            if (opt != "--select" && opt != "--scale")
                throw std::invalid_argument(cmd + " knows --select CODE and --scale N, not " + quote(opt, '\''));
            if (i + 1 >= w.size()) throw std::invalid_argument(opt + " needs a value");
            const std::string& value = w[++i];
            if (opt == "--select") {
                s.select = static_cast<uint32_t>(whole(value, "--select", values::kSelectionCode));
            } else {
                s.scale = static_cast<int>(whole(value, "--scale", values::kScale));
            }
        }
    } else {
        throw std::invalid_argument("unknown command " + quote(cmd, '\'') +
                                    " (load, use, panel, set, ramp, click, update, render, picture)");
    }
    return s;
}

}  // namespace

const char* op_name(Op op) {
    switch (op) {
        case Op::Load: return "load";
        case Op::Use: return "use";
        case Op::Panel: return "panel";
        case Op::Set: return "set";
        case Op::Ramp: return "ramp";
        case Op::Click: return "click";
        case Op::Update: return "update";
        case Op::Render: return "render";
        case Op::Picture: return "picture";
    }
    return "?";
}

std::string word(std::string_view text) {
    const bool plain = !text.empty() && text.front() != '"' &&
                       std::none_of(text.begin(), text.end(), [](char c) { return blank(c) || c == '#'; });
    if (plain) return std::string(text);
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

ScriptError::ScriptError(const std::string& file_, int line_, const std::string& message_, int exit_code_)
    // Line 0: the whole run, not one line of it.
    : std::runtime_error(line_ > 0 ? file_ + ":" + std::to_string(line_) + ": " + message_ : file_ + ": " + message_),
      file(file_),
      line(line_),
      message(message_),
      exit_code(exit_code_) {}

namespace {

// FNV-1a over the lines of a script, each with its line end: what tells a
// playing pass that it reads the text its check pass read.
class Digest {
public:
    void add(std::string_view line) {
        for (const char c : line) mix(static_cast<unsigned char>(c));
        mix('\n');
    }
    uint64_t value() const { return value_; }

private:
    void mix(unsigned char c) { value_ = (value_ ^ c) * 0x100000001b3ull; }
    uint64_t value_ = 0xcbf29ce484222325ull;
};

// Walks the lines of a script, checking each and handing on its step. Every
// check that spans lines (a load first, render names used once) is here, so a
// check pass and a later playing pass agree line for line.
template <class OnStep>
void walk(std::istream& in, const std::string& file_name, OnStep&& on_step, Digest* digest = nullptr) {
    std::map<std::string, int> names;  // render and picture name -> line
    std::set<std::string> loaded;      // paths
    int number = 0;
    for (std::string text; std::getline(in, text);) {
        ++number;
        if (digest) digest->add(text);
        std::string_view line = text;
        Step step;
        try {
            const auto w = words(text, line);
            if (w.empty()) continue;
            step = parse_line(w);
        } catch (const std::invalid_argument& e) {
            throw ScriptError(file_name, number, e.what(), kBadLine);
        }
        step.line = number;
        step.text = trim(line);
        if (step.op == Op::Load || step.op == Op::Panel)
            loaded.insert(step.path);
        else if (loaded.empty())
            throw ScriptError(file_name, number,
                              std::string(op_name(step.op)) + " before any load: no module is loaded yet", kBadLine);
        if (step.op == Op::Use && !loaded.count(step.path))
            throw ScriptError(file_name, number, "use " + step.path + ": no module was loaded from that path",
                              kBadLine);
        if (step.op == Op::Render || step.op == Op::Picture) {
            const auto [it, fresh] = names.emplace(step.name, number);
            if (!fresh)
                throw ScriptError(
                    file_name, number,
                    "picture name '" + step.name + "' is already used on line " + std::to_string(it->second), kBadLine);
        }
        on_step(std::move(step));
    }
    if (in.bad()) throw ScriptError(file_name, 0, std::string("cannot read: ") + std::strerror(errno), kFault);
}

std::ifstream open_script(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw ScriptError(path, 0, "is a folder, not a file", kBadLine);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScriptError(path, 0, std::string("cannot read: ") + std::strerror(errno), kFault);
    return in;
}

// A stop asked for by SIGINT or SIGTERM, between two steps.
struct Stopped {};

OutputFolder make_folder(const std::string& file, const std::filesystem::path& out_dir) {
    try {
        return OutputFolder(out_dir, std::string(kSheetName) + ".png");
    } catch (const FileError& e) {
        throw ScriptError(file, 0, e.what(), kFault);
    }
}

// run()'s side of a script: the progress lines, one PNG per picture, the
// contact sheet and the animation. The pictures go into a fresh folder that
// takes the old one's place when the run ends (OutputFolder). Of the pictures
// it keeps only those the contact sheet can still show, so a long run stays
// bounded.
class Writer {
public:
    Writer(std::string file, size_t total, const std::filesystem::path& out_dir, std::ostream& progress,
           const RunOptions& options)
        : file_(std::move(file)),
          total_(total),
          out_dir_(out_dir),
          progress_(progress),
          options_(options),
          folder_(make_folder(file_, out_dir)),
          player_(hooks()) {
        if (!options.animation.empty()) animation_.emplace(kFrameRate);
    }

    void play(const Step& s) {
        if (const int signal = stop_requested()) {
            result_.stopped_by = signal;
            throw Stopped{};
        }
        ++done_;
        last_line_ = s.line;
        progress_ << "[" << done_ << "/" << total_ << "] " << s.text;
        try {
            const std::string note = player_.play(s);
            if (!note.empty()) progress_ << (note.rfind(" -> ", 0) == 0 ? "" : ": ") << note;
        } catch (const std::exception& e) {
            progress_ << "\n";
            throw ScriptError(file_, s.line, e.what(), kFault);
        }
        progress_ << "\n";
    }

    // The animation, the contact sheet of the frames done, and the folder in its place.
    RunResult finish() {
        try {
            if (animation_) {
                write_file_whole(options_.animation, animation_->gif());
                result_.animation = options_.animation;
                progress_ << "wrote " << options_.animation.string() << " (" << animation_->frames() << " frames)\n";
            }
            if (!kept_.empty()) {
                std::vector<render::Frame> frames;
                for (const Kept& k : kept_) frames.push_back({k.label, &k.picture});
                const std::string sheet = std::string(kSheetName) + ".png";
                size_t shown = 0;
                folder_.write(sheet, render::contact_sheet(frames, &shown).png());
                result_.sheet = out_dir_ / sheet;
                if (shown < result_.frames)
                    progress_ << "the contact sheet holds the first " << shown << " of " << result_.frames
                              << " frames; every frame has its own picture\n";
            }
            folder_.commit();
        } catch (const std::exception& e) {
            throw ScriptError(file_, last_line_, e.what(), kFault);
        }
        result_.steps_done = done_;
        return std::move(result_);
    }

    // Plays every step `walk_steps` hands on, then finishes. A run that stops
    // early, on a fault or on a signal, still ends as one unit: its folder
    // holds the frames done and their contact sheet.
    template <class WalkSteps>
    RunResult play_all(WalkSteps&& walk_steps) {
        try {
            walk_steps([this](const Step& s) { play(s); });
        } catch (const Stopped&) {
            return finish();
        } catch (const ScriptError& e) {
            if (e.exit_code != kFault) throw;
            try {
                const RunResult done = finish();
                progress_ << "stopped at the fault: " << out_dir_.string() << " holds the " << done.frames << " frame"
                          << (done.frames == 1 ? "" : "s") << " done"
                          << (done.sheet.empty() ? "" : " and their contact sheet") << "\n";
            } catch (const ScriptError&) {
                // The fault comes first; the old folder stays.
            }
            throw;
        }
        return finish();
    }

private:
    Player::Hooks hooks() {
        Player::Hooks h;
        h.load = [this](const std::string& path) { return std::shared_ptr<Host>(Host::load(path, options_.host)); };
        h.picture = [this](const Step& s, const Host& host) { return keep(s, render::draw(host, {s.select, 1})); };
        h.panel = [this](const std::string& path, const std::vector<values::Setting>& settings) {
            return std::shared_ptr<cockpit::Panel>(cockpit::Panel::open(path, {std::nullopt, options_.host, settings}));
        };
        h.window_picture = [this](const Step& s, const cockpit::Panel& panel, size_t window) {
            return keep(s, panel.picture(window));
        };
        h.frame = [this](const std::vector<const Host*>& hosts) {
            if (!animation_) return;
            // The panel's window first, then every gauge loaded on its own.
            std::vector<render::Picture> pictures;
            if (const cockpit::Panel* panel = player_.panel()) pictures.push_back(panel->picture(0));
            for (const Host* host : hosts) pictures.push_back(render::draw(*host));
            animation_->add(render::side_by_side(pictures, kAnimationScale));
        };
        h.warning = [this](const std::string& warning) { result_.warnings.push_back(warning); };
        return h;
    }

    // A render or picture step's picture: written as NAME.png, and kept for the contact sheet while it has room.
    std::string keep(const Step& s, render::Picture picture) {
        const std::string file = s.name + ".png";
        folder_.write(file, s.scale == 1 ? picture.png() : render::upscale(picture, s.scale).png());
        ++result_.frames;
        result_.pictures.push_back({s.name, out_dir_ / file, s.line, s.text});
        if (room_.take({s.name, &picture})) kept_.push_back({s.name, std::move(picture)});
        return " -> " + (out_dir_ / file).string();
    }

    struct Kept {
        std::string label;
        render::Picture picture;
    };
    static constexpr int kFrameRate = 18;      // the simulator's panel rate
    static constexpr int kAnimationScale = 2;  // gauge pixels are small
    std::string file_;
    size_t total_, done_ = 0;
    int last_line_ = 0;
    std::filesystem::path out_dir_;
    std::ostream& progress_;
    RunOptions options_;
    OutputFolder folder_;
    render::SheetRoom room_;
    std::vector<Kept> kept_;
    std::optional<render::GifAnimation> animation_;
    RunResult result_;
    Player player_;  // last: its hooks use the members above
};

}  // namespace

namespace {

// Runs module code of the gauge loaded from `path`: a fault names the module file.
template <class F>
auto in_gauge(const std::string& path, F&& f) {
    try {
        return f();
    } catch (const FileError&) {  // an output file, named already
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

}  // namespace

namespace {

// A variable as the simulator left it in `host` after a click's events: what every other gauge reads.
values::Setting changed_value(const Host& host, uint32_t token) {
    return layout::is_packed_word_token(token) ? values::Setting{token, 0.0, true, host.get_word(token)}
                                               : values::Setting{token, host.get(token), false, 0};
}

}  // namespace

Player::Player(Hooks hooks) : hooks_(std::move(hooks)) {}

std::string Player::window_picture(const Step& s) {
    return hooks_.window_picture ? hooks_.window_picture(s, *panel_, kPanelWindow) : std::string();
}
Player::~Player() = default;

Player::Gauge& Player::current_gauge() { return gauges_.at(current_); }

void Player::show(Gauge& g) {
    if (g.shown) return;
    g.host->install(0);
    g.host->initialize();
    g.shown = true;
}

void Player::set(const values::Setting& s, const Host* except) {
    store_[s.token] = s;
    for (Gauge& g : gauges_)
        if (g.host.get() != except) values::apply(*g.host, {s});
    if (panel_) panel_->set(s);
}

// Ramps move first, then every gauge updates: the frame shows the ramp's new value.
void Player::next_frame() {
    for (auto it = ramps_.begin(); it != ramps_.end();) {
        Ramp& r = it->second;
        ++r.done;
        const double v = r.done >= r.frames ? r.to : r.from + (r.to - r.from) * r.done / r.frames;
        set({it->first, v, false, 0});
        it = r.done >= r.frames ? ramps_.erase(it) : std::next(it);
    }
    std::vector<const Host*> hosts;
    for (Gauge& g : gauges_) {
        in_gauge(g.path, [&] {
            show(g);
            g.host->clear_logs();  // the logs hold one frame's calls
            g.host->update();
        });
        hosts.push_back(g.host.get());
    }
    if (panel_) panel_->update();  // names the gauge of a fault
    if (hooks_.frame) hooks_.frame(hosts);
    check_unread();
}

// What a gauge reads is known once it has updated: the tokens set since the
// last check are weighed against every gauge, once all have been shown.
void Player::check_unread() {
    std::vector<std::pair<Host*, std::string_view>> shown;
    for (Gauge& g : gauges_) {
        if (!g.shown) return;
        shown.push_back({g.host.get(), g.path});
    }
    if (panel_)
        for (const cockpit::PanelGauge& g : panel_->gauges())
            if (g.host) shown.push_back({g.host.get(), panel_path_});
    for (const uint32_t token : std::exchange(unchecked_, {}))
        if (const auto warning = values::unread_warning(shown, token)) {
            warnings_ += (warnings_.empty() ? "warning: " : "; warning: ") + *warning;
            if (hooks_.warning) hooks_.warning(*warning);
        }
}

std::string Player::with_warnings(std::string note) {
    if (warnings_.empty()) return note;
    return note + (note.empty() ? "" : "; ") + std::exchange(warnings_, {});
}

std::string Player::frame(const Step& s) {
    next_frame();
    if (s.op == Op::Render && panel_current()) return with_warnings(window_picture(s));
    if (s.op == Op::Render && hooks_.picture) return with_warnings(hooks_.picture(s, *current_gauge().host));
    return with_warnings({});
}

std::string Player::play(const Step& s) { return with_warnings(step(s)); }

std::string Player::step(const Step& s) {
    switch (s.op) {
        case Op::Load: {
            Gauge g{s.path, hooks_.load(s.path), false};
            for (const auto& [token, setting] : store_) values::apply(*g.host, {setting});
            const std::string note = "gauge \"" + g.host->gauge_name() + "\"";
            const auto same =
                std::find_if(gauges_.begin(), gauges_.end(), [&](const Gauge& o) { return o.path == s.path; });
            panel_current_ = false;
            if (same != gauges_.end()) {
                *same = std::move(g);
                current_ = static_cast<size_t>(same - gauges_.begin());
            } else {
                gauges_.push_back(std::move(g));
                current_ = gauges_.size() - 1;
            }
            return note;
        }
        case Op::Panel: {
            if (!hooks_.panel) throw std::runtime_error("panels are not played here; load its modules one by one");
            std::vector<values::Setting> settings;
            for (const auto& [token, setting] : store_) settings.push_back(setting);
            panel_ = hooks_.panel(s.path, settings);
            panel_path_ = s.path;
            panel_current_ = true;
            const cockpit::Counts counts = panel_->counts();
            size_t drawn = 0;
            for (const cockpit::PanelGauge& g : panel_->gauges()) drawn += g.placement.has_value();
            std::string note = std::to_string(drawn) + " of " + std::to_string(panel_->gauges().size()) +
                               " gauges drawn in " + std::to_string(panel_->windows().size()) + " window" +
                               (panel_->windows().size() == 1 ? "" : "s") + "; " + counts.text();
            if (counts.errors) {
                const std::string warning = s.path + " has errors (gauge-rig panel " + s.path + " lists them)";
                warnings_ += (warnings_.empty() ? "warning: " : "; warning: ") + warning;
                if (hooks_.warning) hooks_.warning(warning);
            }
            if (panel_->windows().empty()) throw std::runtime_error(s.path + " has no [WindowNN] section to play on");
            return note;
        }
        case Op::Use: {
            if (panel_ && s.path == panel_path_) {
                panel_current_ = true;
                return "panel " + s.path;
            }
            panel_current_ = false;
            const auto it =
                std::find_if(gauges_.begin(), gauges_.end(), [&](const Gauge& o) { return o.path == s.path; });
            if (it == gauges_.end()) throw std::runtime_error("no module was loaded from " + s.path);
            current_ = static_cast<size_t>(it - gauges_.begin());
            return "gauge \"" + it->host->gauge_name() + "\"";
        }
        case Op::Set:
            for (const values::Setting& setting : s.settings) {
                ramps_.erase(setting.token);
                set(setting);
                unchecked_.insert(setting.token);
            }
            return {};
        case Op::Ramp:
            set(s.settings[0]);
            unchecked_.insert(s.settings[0].token);
            ramps_[s.settings[0].token] = {s.settings[0].value, s.settings[1].value, s.frames, 0};
            return {};
        case Op::Click: {
            if (panel_current()) {
                check_unread();  // a value set just before the click is weighed too
                const cockpit::PanelClick click = panel_->click(kPanelWindow, s.x, s.y, s.event);
                // The simulator's variables changed: every gauge sees them, the panel's already do.
                if (click.gauge) {
                    const Host& host = *panel_->gauges()[*click.gauge].host;
                    for (const account::EventAccount& e : click.click.events)
                        if (e.outcome.changed) set(changed_value(host, e.outcome.token), &host);
                }
                return click.text(panel_->windows());
            }
            Gauge& g = current_gauge();
            const account::ClickAccount click = in_gauge(g.path, [&] {
                if (!g.shown) {
                    show(g);
                    g.host->update();
                }
                check_unread();  // a value set just before the click is weighed too
                return account::click(*g.host, s.x, s.y, s.event);
            });
            // The simulator's variables changed: every gauge sees them.
            for (const account::EventAccount& e : click.events)
                if (e.outcome.changed) set(changed_value(*g.host, e.outcome.token), g.host.get());
            return click.text();
        }
        case Op::Update:
            for (int i = 0; i < s.frames; ++i) next_frame();
            return {};
        case Op::Render: return frame(s);
        case Op::Picture: {
            if (panel_current()) return window_picture(s);
            Gauge& g = current_gauge();
            in_gauge(g.path, [&] {
                if (!g.shown) {
                    show(g);
                    g.host->update();
                }
            });
            return hooks_.picture ? hooks_.picture(s, *g.host) : std::string();
        }
    }
    return {};
}

uint64_t Script::frames() const {
    uint64_t n = 0;
    for (const Step& s : steps)
        if (s.is_frame()) n += static_cast<uint64_t>(s.frames);
    return n;
}


Script parse(std::string_view text, const std::string& file_name) {
    Script script{file_name, {}};
    std::istringstream in{std::string(text)};
    walk(in, file_name, [&](Step&& step) { script.steps.push_back(std::move(step)); });
    return script;
}

ScriptFile check_file(const std::string& path) {
    const bool standard_input = path == "-";
    std::ifstream file;
    if (!standard_input) file = open_script(path);
    std::istream& in = standard_input ? std::cin : file;
    ScriptFile script{standard_input ? std::string(kStandardInputName) : path, 0, 0, std::nullopt};
    std::error_code ec;
    if (standard_input || !std::filesystem::is_regular_file(path, ec)) {
        // A pipe gives its text once: keep it for run().
        std::string text;
        char block[1 << 16];
        while (in.read(block, sizeof block) || in.gcount() > 0) text.append(block, static_cast<size_t>(in.gcount()));
        if (in.bad()) throw ScriptError(script.path, 0, std::string("cannot read: ") + std::strerror(errno), kFault);
        script.text = std::move(text);
        std::istringstream kept(*script.text);
        walk(kept, script.path, [&](Step&&) { ++script.steps; });
        return script;
    }
    Digest digest;
    walk(
        in, path, [&](Step&&) { ++script.steps; }, &digest);
    script.digest = digest.value();
    return script;
}

RunResult run(const Script& script, const std::filesystem::path& out_dir, std::ostream& progress,
              const RunOptions& options) {
    Writer player(script.file, script.steps.size(), out_dir, progress, options);
    return player.play_all([&](auto&& play) {
        for (const Step& s : script.steps) play(s);
    });
}

RunResult run(const ScriptFile& script, const std::filesystem::path& out_dir, std::ostream& progress,
              const RunOptions& options) {
    if (script.text) {
        Writer player(script.path, script.steps, out_dir, progress, options);
        std::istringstream in(*script.text);
        return player.play_all([&](auto&& play) { walk(in, script.path, [&](Step&& s) { play(s); }); });
    }
    auto changed = [&](const char* what) { return ScriptError(script.path, 0, what, kFault); };
    std::ifstream in = open_script(script.path);
    // Read through once more before playing, so that a file changed since its
    // check plays nothing; then play it, digesting again what is played.
    Digest before;
    for (std::string line; std::getline(in, line);) before.add(line);
    if (in.bad()) throw ScriptError(script.path, 0, std::string("cannot read: ") + std::strerror(errno), kFault);
    if (before.value() != script.digest) throw changed("changed since it was checked; nothing was played");
    in.clear();
    in.seekg(0);
    const char* const while_played = "changed while it played; the frames written may not be the ones it asks for";
    Writer player(script.path, script.steps, out_dir, progress, options);
    Digest played;
    size_t steps = 0;
    return player.play_all([&](auto&& play) {
        try {
            walk(
                in, script.path,
                [&](Step&& s) {
                    if (++steps > script.steps) throw changed(while_played);
                    play(s);
                },
                &played);
        } catch (const ScriptError& e) {
            if (e.exit_code == kBadLine) throw changed(while_played);  // every line passed its check
            throw;
        }
        if (played.value() != script.digest || steps != script.steps) throw changed(while_played);
    });
}

}  // namespace rig::script
