#include "script/script.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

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
        throw std::invalid_argument(std::string(what) + " '" + text + "' is not a whole number");
    return static_cast<int>(v);
}

uint32_t word32(const std::string& text, const char* what) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || text[0] == '-' || text[0] == '+' || *end || errno || v > 0xFFFFFFFFull)
        throw std::invalid_argument(std::string(what) + " '" + text + "' is not a 32-bit number");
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
        if (n > 3) throw std::invalid_argument("click takes X Y [EVENT]; '" + w[4] + "' is one word too many");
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
            throw std::invalid_argument("render name '" + s.name +
                                        "' must be letters, digits, '-', '_' or '.', not starting with '.' or '-'");
        if (s.name == kSheetName) throw std::invalid_argument("render name '" + s.name + "' is the contact sheet's");
        for (size_t i = 2; i < w.size(); ++i) {
            const std::string& opt = w[i];
            if (opt != "--select" && opt != "--scale")
                throw std::invalid_argument("render knows --select CODE and --scale N, not '" + opt + "'");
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
        throw std::invalid_argument("unknown command '" + cmd + "' (load, set, click, update, render)");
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

Script parse(std::string_view text, const std::string& file_name) {
    Script script{file_name, {}};
    std::map<std::string, int> names;  // render name -> line
    bool loaded = false;
    int number = 0;
    for (size_t pos = 0; pos < text.size();) {
        const size_t eol = std::min(text.find('\n', pos), text.size());
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++number;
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
        script.steps.push_back(std::move(step));
    }
    return script;
}

Script parse_file(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw ScriptError(path, 0, "is a folder, not a file", kBadLine);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScriptError(path, 0, std::string("cannot read: ") + std::strerror(errno), kFault);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ScriptError(path, 0, std::string("cannot read: ") + std::strerror(errno), kFault);
    return parse(text.str(), path);
}

RunResult run(const Script& script, const std::filesystem::path& out_dir, std::ostream& progress,
              const HostOptions& host_options) {
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    if (ec) throw ScriptError(script.file, 0, "cannot make directory " + out_dir.string() + ": " + ec.message(), kFault);

    RunResult result;
    std::vector<render::Picture> pictures;
    std::vector<std::string> labels;
    std::unique_ptr<Host> host;
    bool installed = false;
    const size_t total = script.steps.size();

    auto show = [&] {
        if (!installed) {
            host->install(0);
            host->initialize();
            installed = true;
        }
    };

    for (size_t i = 0; i < total; ++i) {
        const Step& s = script.steps[i];
        progress << "[" << i + 1 << "/" << total << "] " << s.text;
        try {
            switch (s.op) {
                case Op::Load:
                    host = Host::load(s.path, host_options);
                    installed = false;
                    progress << ": gauge \"" << host->gauge_name() << "\"";
                    break;
                case Op::Set: cli::apply(*host, s.settings); break;
                case Op::Update:
                    show();
                    host->update();
                    break;
                case Op::Click: {
                    if (!installed) {
                        show();
                        host->update();
                    }
                    progress << ": " << host_events::click(*host, s.x, s.y, s.event);
                    break;
                }
                case Op::Render: {
                    show();
                    host->update();
                    render::Picture picture = render::draw(*host, {s.select, 1});
                    const std::filesystem::path file = out_dir / (s.name + ".png");
                    if (s.scale == 1) picture.write_png(file.string());
                    else render::upscale(picture, s.scale).write_png(file.string());
                    progress << " -> " << file.string();
                    result.frames.push_back(file);
                    pictures.push_back(std::move(picture));
                    labels.push_back(s.name);
                    break;
                }
            }
        } catch (const std::exception& e) {
            progress << "\n";
            throw ScriptError(script.file, s.line, e.what(), kFault);
        }
        progress << "\n";
    }

    if (!pictures.empty()) {
        std::vector<render::Frame> frames;
        for (size_t i = 0; i < pictures.size(); ++i) frames.push_back({labels[i], &pictures[i]});
        result.sheet = out_dir / (std::string(kSheetName) + ".png");
        try {
            size_t shown = 0;
            render::contact_sheet(frames, &shown).write_png(result.sheet.string());
            if (shown < frames.size())
                progress << "the contact sheet holds the first " << shown << " of " << frames.size()
                         << " frames; every frame has its own picture\n";
        } catch (const std::exception& e) {
            throw ScriptError(script.file, script.steps.back().line, e.what(), kFault);
        }
    }
    return result;
}

}  // namespace rig::script
