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

#include <sys/stat.h>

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

std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream in{std::string(line)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// A line's step: its verb from the table (verbs.hpp) and what the verb reads from its words.
Step parse_line(const std::vector<std::string>& w) {
    Step s{};
    s.verb = find_verb(w[0]);
    if (!s.verb) throw std::invalid_argument("unknown command " + quote(w[0], '\'') + " (" + verb_names() + ")");
    s.verb->parse(s, std::span<const std::string>(w).subspan(1));
    return s;
}

}  // namespace

ScriptError::ScriptError(const std::string& file_, int line_, const std::string& message_, int exit_code_)
    // Line 0: the whole run, not one line of it.
    : std::runtime_error(line_ > 0 ? shown_text(file_) + ":" + std::to_string(line_) + ": " + message_
                                   : shown_text(file_) + ": " + message_),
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

// One line of a script into `line`, without its end; false at the end of the
// text. A line longer than kMaxLineBytes, or a text longer than
// kMaxScriptBytes (`read` counts it), is refused as soon as it shows, never
// read whole: a script with no line end (/dev/zero) costs no memory.
bool next_line(std::istream& in, std::string& line, uint64_t& read, const std::string& file_name, int number) {
    line.clear();
    std::streambuf* buffer = in.rdbuf();
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            return !line.empty();
        }
        if (++read > kMaxScriptBytes)
            throw ScriptError(file_name, 0,
                              "is longer than " + std::to_string(kMaxScriptBytes) + " bytes, more than a script may be",
                              kBadLine);
        if (c == '\n') return true;
        if (line.size() == kMaxLineBytes)
            throw ScriptError(
                file_name, number,
                "line is longer than " + std::to_string(kMaxLineBytes) + " bytes, more than a line may be", kBadLine);
        line += static_cast<char>(c);
    }
}

// Walks the lines of a script, checking each and handing on its step. Every
// check that spans lines (a load first, render names used once) is here, so a
// check pass and a later playing pass agree line for line.
template <class OnStep>
void walk(std::istream& in, const std::string& file_name, OnStep&& on_step, Digest* digest = nullptr) {
    std::map<std::string, int> names;  // render and picture name -> line
    std::set<std::string> loaded;      // paths
    int number = 0;
    uint64_t read = 0;
    for (std::string text; next_line(in, text, read, file_name, number + 1);) {
        ++number;
        if (digest) digest->add(text);
        std::string_view line = text;
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        const auto w = words(line);
        if (w.empty()) continue;
        Step step;
        try {
            step = parse_line(w);
        } catch (const std::invalid_argument& e) {
            throw ScriptError(file_name, number, e.what(), kBadLine);
        }
        step.line = number;
        step.text = trim(line);
        const Verb& verb = *step.verb;
        if (verb.path == Verb::Path::Loads)
            loaded.insert(step.path);
        else if (loaded.empty())
            throw ScriptError(file_name, number,
                              std::string(verb.name) + " before any load: no module is loaded yet", kBadLine);
        if (verb.path == Verb::Path::Names && !loaded.count(step.path))
            throw ScriptError(file_name, number,
                              std::string(verb.name) + " " + step.path + ": no module was loaded from that path",
                              kBadLine);
        if (verb.picture) {
            const auto [it, fresh] = names.emplace(step.name, number);
            if (!fresh)
                throw ScriptError(
                    file_name, number,
                    "picture name " + quote(step.name, '\'') + " is already used on line " + std::to_string(it->second),
                    kBadLine);
        }
        on_step(std::move(step));
    }
    if (in.bad()) throw ScriptError(file_name, 0, std::string("cannot read: ") + std::strerror(errno), kFault);
}

// A script file is checked before it is opened, like a module file: a
// device, a socket or a folder is refused at once (a device would be read
// for ever). A pipe or a FIFO (`<(...)`) is read once, within the bounds on
// a line and on the text.
std::ifstream open_script(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw ScriptError(path, 0, std::string("cannot read: ") + std::strerror(errno), kFault);
    if (S_ISDIR(st.st_mode)) throw ScriptError(path, 0, "is a folder, not a file", kBadLine);
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
        throw ScriptError(path, 0,
                          std::string("is ") + file_kind(st.st_mode) +
                              ", not a script file (a regular file, a pipe, or - for standard input)",
                          kBadLine);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScriptError(path, 0, std::string("cannot read: ") + std::strerror(errno), kFault);
    return in;
}

// A stop asked for by SIGINT or SIGTERM, between two steps.
struct Stopped {};

}  // namespace

std::string where_frames_went(const RunResult& r) {
    const std::string frames = "the " + std::to_string(r.frames) + " frame" + (r.frames == 1 ? "" : "s") + " done" +
                               (r.frames ? " and their contact sheet" : "");
    if (!r.kept_earlier_run) return shown_text(r.folder.string()) + " holds " + frames;
    return r.folder.empty()
               ? "its folder keeps its earlier complete run; " + frames + " are not kept (" + r.not_kept + ")"
               : "its folder keeps its earlier complete run; " + frames + " are in " + shown_text(r.folder.string());
}

namespace {

OutputFolder make_folder(const std::string& file, const std::filesystem::path& out_dir) {
    try {
        return OutputFolder(out_dir);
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
        if (options.animation == "-") {
            std::ostream* out = options.standard_output ? options.standard_output : &std::cout;
            animation_.emplace(kFrameRate, [out](std::string_view bytes) {
                out->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                if (!*out) throw FileError("cannot write the animation to standard output");
            });
        } else if (!options.animation.empty()) {
            animation_file_.emplace(options.animation);
            animation_.emplace(kFrameRate, [this](std::string_view bytes) { animation_file_->write(bytes); });
        }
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

    // The animation, the contact sheet of the frames done, and the folder in
    // its place. A run that did not finish keeps the folder's earlier run and
    // puts its frames beside it (OutputFolder::keep_partial).
    RunResult finish(bool complete) {
        try {
            if (animation_) {
                animation_->finish();
                // A run that did not finish leaves an earlier animation as it is and writes beside it.
                std::filesystem::path beside;
                std::error_code ec;
                if (!complete && options_.animation != "-" &&
                    std::filesystem::is_regular_file(options_.animation, ec)) {
                    beside = options_.animation;
                    beside.replace_filename(options_.animation.stem().string() +
                                            std::string(OutputFolder::kPartialSuffix) +
                                            options_.animation.extension().string());
                }
                if (animation_file_)
                    animation_file_->commit(beside);
                else
                    (options_.standard_output ? *options_.standard_output : std::cout).flush();
                result_.animation = beside.empty() ? options_.animation : beside;
                progress_ << "wrote "
                          << (result_.animation == "-" ? std::string("the animation to standard output")
                                                       : result_.animation.string())
                          << " (" << animation_->frames() << " frames)\n";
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
            result_.folder = out_dir_;
            if (complete) {
                folder_.commit();
            } else if (const OutputFolder::Partial kept = folder_.keep_partial(); !kept.replaced_nothing) {
                result_.kept_earlier_run = true;
                result_.folder = kept.folder;
                result_.not_kept = kept.why_not;
                // The pictures are where the partial run went, or nowhere.
                for (RunPicture& p : result_.pictures)
                    p.file = kept.folder.empty() ? std::filesystem::path() : kept.folder / p.file.filename();
                if (!result_.sheet.empty())
                    result_.sheet =
                        kept.folder.empty() ? std::filesystem::path() : kept.folder / result_.sheet.filename();
            }
        } catch (const std::exception& e) {
            throw ScriptError(file_, last_line_, e.what(), kFault);
        }
        result_.steps_done = done_;
        return std::move(result_);
    }

    // Plays every step `walk_steps` hands on, then finishes. A run that stops
    // early, on a fault or on a signal, still ends as one unit: the frames
    // done go where finish() says.
    template <class WalkSteps>
    RunResult play_all(WalkSteps&& walk_steps) {
        try {
            walk_steps([this](const Step& s) { play(s); });
        } catch (const Stopped&) {
            return finish(false);
        } catch (const ScriptError& e) {
            if (e.exit_code != kFault) throw;
            try {
                progress_ << "stopped at the fault: " << where_frames_went(finish(false)) << "\n";
            } catch (const ScriptError&) {
                // The fault comes first; the old folder stays.
            }
            throw;
        }
        return finish(true);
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
        h.stop = [] { return stop_requested() != 0; };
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
    std::optional<StreamedFile> animation_file_;
    std::optional<render::GifAnimation> animation_;  // after the file it writes into
    RunResult result_;
    Player player_;  // last: its hooks use the members above
};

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

void Player::shown_and_updated(Gauge& g) {
    if (g.shown) return;
    show(g);
    g.host->update();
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
    if (s.verb->picture && panel_current()) return with_warnings(window_picture(s));
    if (s.verb->picture && hooks_.picture) return with_warnings(hooks_.picture(s, *current_gauge().host));
    return with_warnings({});
}

std::string Player::play(const Step& s) { return with_warnings(s.verb->run(*this, s)); }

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
        // A pipe gives its text once: keep it for run(), within the same bounds.
        std::string text;
        uint64_t read = 0;
        int number = 0;
        for (std::string line; next_line(in, line, read, script.path, ++number);) text += line + "\n";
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
    uint64_t read = 0;
    int number = 0;
    try {
        for (std::string line; next_line(in, line, read, script.path, ++number);) before.add(line);
    } catch (const ScriptError&) {
        throw changed("changed since it was checked; nothing was played");
    }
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
