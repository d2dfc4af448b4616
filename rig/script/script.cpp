#include "script/script.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "common/files.hpp"
#include "common/stop.hpp"
#include "common/text.hpp"
#include "host/events.hpp"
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

int whole_number(const std::string& text, const char* what) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || v < -100000 || v > 100000)
        throw std::invalid_argument(std::string(what) + " " + quote(text, '\'') + " is not a whole number");
    return static_cast<int>(v);
}

uint32_t word32(const std::string& text, const char* what) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || text[0] == '-' || text[0] == '+' || *end || errno || v > 0xFFFFFFFFull)
        throw std::invalid_argument(std::string(what) + " " + quote(text, '\'') + " is not a 32-bit number");
    return static_cast<uint32_t>(v);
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
    } else if (cmd == "set") {
        if (n == 0) throw std::invalid_argument("set needs at least one TOKEN=VALUE");
        s.op = Op::Set;
        for (size_t i = 1; i < w.size(); ++i) s.settings.push_back(cli::parse_setting(w[i]));
    } else if (cmd == "click") {
        if (n < 2) throw std::invalid_argument("click needs X and Y");
        if (n > 3) throw std::invalid_argument("click takes X Y [EVENT]; " + quote(w[4], '\'') + " is one word too many");
        s.op = Op::Click;
        s.x = whole_number(w[1], "X");
        s.y = whole_number(w[2], "Y");
        if (n == 3) s.event = word32(w[3], "EVENT");
    } else if (cmd == "update") {
        if (n != 0) throw std::invalid_argument("update takes nothing after it");
        s.op = Op::Update;
    } else if (cmd == "render") {
        if (n == 0) throw std::invalid_argument("render needs a NAME");
        s.op = Op::Render;
        s.name = w[1];
        if (!good_name(s.name))
            throw std::invalid_argument("render name " + quote(s.name, '\'') +
                                        " must be letters, digits, '-', '_' or '.', not starting with '.' or '-'");
        if (s.name == kSheetName) throw std::invalid_argument("render name '" + s.name + "' is the contact sheet's");
        for (size_t i = 2; i < w.size(); ++i) {
            const std::string& opt = w[i];
            if (opt != "--select" && opt != "--scale")
                throw std::invalid_argument("render knows --select CODE and --scale N, not " + quote(opt, '\''));
            if (i + 1 >= w.size()) throw std::invalid_argument(opt + " needs a value");
            const std::string& value = w[++i];
            if (opt == "--select") {
                s.select = word32(value, "selection code");
            } else {
                s.scale = whole_number(value, "scale");
                if (s.scale < 1 || s.scale > render::kMaxScale)
                    throw std::invalid_argument("scale " + value + " is not 1 to " + std::to_string(render::kMaxScale));
            }
        }
    } else {
        throw std::invalid_argument("unknown command " + quote(cmd, '\'') + " (load, set, click, update, render)");
    }
    return s;
}

const char* op_name(Op op) {
    switch (op) {
        case Op::Load: return "load";
        case Op::Set: return "set";
        case Op::Click: return "click";
        case Op::Update: return "update";
        case Op::Render: return "render";
    }
    return "?";
}

}  // namespace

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
    std::map<std::string, int> names;  // render name -> line
    bool loaded = false;
    int number = 0;
    for (std::string text; std::getline(in, text);) {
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
        if (step.op == Op::Load) loaded = true;
        else if (!loaded)
            throw ScriptError(file_name, number,
                              std::string(op_name(step.op)) + " before any load: no module is loaded yet", kBadLine);
        if (step.op == Op::Render) {
            const auto [it, fresh] = names.emplace(step.name, number);
            if (!fresh)
                throw ScriptError(file_name, number,
                                  "render name '" + step.name + "' is already used on line " + std::to_string(it->second),
                                  kBadLine);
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

// Plays steps one at a time into a fresh output folder that takes the place
// of the old one when the run ends (OutputFolder). Of the rendered pictures it
// keeps only those the contact sheet can still show, so a long run stays
// bounded.
class Player {
public:
    Player(std::string file, size_t total, const std::filesystem::path& out_dir, std::ostream& progress,
           const HostOptions& host_options)
        : file_(std::move(file)), total_(total), out_dir_(out_dir), progress_(progress), host_options_(host_options),
          folder_(make_folder(file_, out_dir)) {}

    void play(const Step& s) {
        if (const int signal = stop_requested()) {
            result_.stopped_by = signal;
            throw Stopped{};
        }
        ++done_;
        last_line_ = s.line;
        progress_ << "[" << done_ << "/" << total_ << "] " << s.text;
        try {
            switch (s.op) {
                case Op::Load:
                    host_ = Host::load(s.path, host_options_);
                    installed_ = false;
                    progress_ << ": gauge \"" << host_->gauge_name() << "\"";
                    break;
                case Op::Set: cli::apply(*host_, s.settings); break;
                case Op::Update:
                    show();
                    host_->update();
                    break;
                case Op::Click: {
                    if (!installed_) {
                        show();
                        host_->update();
                    }
                    progress_ << ": " << host_events::click(*host_, s.x, s.y, s.event);
                    break;
                }
                case Op::Render: {
                    show();
                    host_->update();
                    render::Picture picture = render::draw(*host_, {s.select, 1});
                    const std::string file = s.name + ".png";
                    folder_.write(file, s.scale == 1 ? picture.png() : render::upscale(picture, s.scale).png());
                    progress_ << " -> " << (out_dir_ / file).string();
                    ++result_.frames;
                    if (room_.take({s.name, &picture})) kept_.push_back({s.name, std::move(picture)});
                    break;
                }
            }
        } catch (const std::exception& e) {
            progress_ << "\n";
            throw ScriptError(file_, s.line, e.what(), kFault);
        }
        progress_ << "\n";
    }

    // The contact sheet of the frames done, and the folder in its place.
    RunResult finish() {
        try {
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
                progress_ << "stopped at the fault: " << out_dir_.string() << " holds the " << done.frames
                          << " frame" << (done.frames == 1 ? "" : "s") << " done"
                          << (done.sheet.empty() ? "" : " and their contact sheet") << "\n";
            } catch (const ScriptError&) {
                // The fault comes first; the old folder stays.
            }
            throw;
        }
        return finish();
    }

private:
    void show() {
        if (!installed_) {
            host_->install(0);
            host_->initialize();
            installed_ = true;
        }
    }

    struct Kept {
        std::string label;
        render::Picture picture;
    };
    std::string file_;
    size_t total_, done_ = 0;
    int last_line_ = 0;
    std::filesystem::path out_dir_;
    std::ostream& progress_;
    HostOptions host_options_;
    std::unique_ptr<Host> host_;
    bool installed_ = false;
    OutputFolder folder_;
    render::SheetRoom room_;
    std::vector<Kept> kept_;
    RunResult result_;
};

}  // namespace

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
    walk(in, path, [&](Step&&) { ++script.steps; }, &digest);
    script.digest = digest.value();
    return script;
}

RunResult run(const Script& script, const std::filesystem::path& out_dir, std::ostream& progress,
              const HostOptions& host_options) {
    Player player(script.file, script.steps.size(), out_dir, progress, host_options);
    return player.play_all([&](auto&& play) {
        for (const Step& s : script.steps) play(s);
    });
}

RunResult run(const ScriptFile& script, const std::filesystem::path& out_dir, std::ostream& progress,
              const HostOptions& host_options) {
    if (script.text) {
        Player player(script.path, script.steps, out_dir, progress, host_options);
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
    Player player(script.path, script.steps, out_dir, progress, host_options);
    Digest played;
    size_t steps = 0;
    return player.play_all([&](auto&& play) {
        try {
            walk(in, script.path, [&](Step&& s) {
                if (++steps > script.steps) throw changed(while_played);
                play(s);
            }, &played);
        } catch (const ScriptError& e) {
            if (e.exit_code == kBadLine) throw changed(while_played);  // every line passed its check
            throw;
        }
        if (played.value() != script.digest || steps != script.steps) throw changed(while_played);
    });
}

}  // namespace rig::script
