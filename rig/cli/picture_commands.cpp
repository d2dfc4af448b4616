// The picture-making commands of the command line: render and run.
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "cli/cli.hpp"
#include "render/render.hpp"
#include "script/script.hpp"

namespace rig::cli {

namespace {

const std::string& required(const Options& options, const std::string& name, const char* command,
                            const char* what) {
    auto it = options.find(name);
    if (it == options.end()) throw std::invalid_argument(std::string(command) + " needs " + name + " " + what);
    return it->second;
}

void refuse(const Options& options, std::initializer_list<std::string_view> allowed, const char* command) {
    for (const auto& [name, value] : options) {
        bool ok = false;
        for (auto a : allowed) ok |= name == a;
        if (!ok) throw std::invalid_argument(std::string(command) + " takes no " + name);
    }
}

uint32_t code_value(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || text[0] == '-' || *end || errno || v > 0xFFFFFFFFull)
        throw std::invalid_argument("selection code \"" + text + "\" is not a 32-bit number");
    return static_cast<uint32_t>(v);
}

int scale_value(const std::string& text) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || v < 1 || v > render::kMaxScale)
        throw std::invalid_argument("scale \"" + text + "\" is not a whole number from 1 to " +
                                    std::to_string(render::kMaxScale));
    return static_cast<int>(v);
}

int render_command(const std::vector<std::string>& positional, const std::vector<Setting>& settings,
                   const Options& options, std::ostream& out, std::ostream&) {
    if (positional.size() != 1) throw std::invalid_argument("render takes one FILE");
    refuse(options, {"-o", "--select", "--scale"}, "render");
    const std::string& path = required(options, "-o", "render", "OUT.png");
    render::Options ro;
    if (options.count("--select")) ro.select = code_value(options.at("--select"));
    if (options.count("--scale")) ro.scale = scale_value(options.at("--scale"));

    auto host = Host::load(positional[0]);
    apply(*host, settings);
    host->first_frame();
    const render::Picture picture = render::draw(*host, ro);
    picture.write_png(path);
    out << "wrote " << path << " (" << picture.width() << " x " << picture.height() << " pixels)\n";
    return kOk;
}

int run_command(const std::vector<std::string>& positional, const std::vector<Setting>& settings,
                const Options& options, std::ostream& out, std::ostream& err) {
    if (positional.size() != 1) throw std::invalid_argument("run takes one SCRIPT");
    if (!settings.empty()) throw std::invalid_argument("run takes its variables from the script, not --set");
    refuse(options, {"-o"}, "run");
    const std::string& dir = required(options, "-o", "run", "DIR");
    try {
        const script::Script s = script::parse_file(positional[0]);
        const script::RunResult r = script::run(s, dir, err);
        out << "wrote " << r.frames.size() << " frame" << (r.frames.size() == 1 ? "" : "s");
        if (!r.sheet.empty()) out << " and " << r.sheet.string();
        out << "\n";
        return kOk;
    } catch (const script::ScriptError& e) {
        err << e.what() << "\n";
        return e.exit_code == 2 ? kUsage : kModuleFault;
    }
}

constexpr Command kRender = &render_command;
constexpr Command kRun = &run_command;

}  // namespace

const Command* find_extra_command(const std::string& name) {
    if (name == "render") return &kRender;
    if (name == "run") return &kRun;
    return nullptr;
}

}  // namespace rig::cli
