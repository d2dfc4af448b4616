#include "cli/cli.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <map>
#include <sstream>
#include <stdexcept>

#include "fuzz/fuzz.hpp"
#include "inspect/inspect.hpp"
#include "host/layout.hpp"
#include "common/text.hpp"

namespace rig::cli {

namespace {

constexpr const char* kUsageText =
    "usage: gauge-rig COMMAND FILE [options]\n"
    "  inspect FILE                         every record of the module, decoded and checked\n"
    "  frame FILE [--set TOKEN=VALUE]...    install, initialize, update; print every element\n"
    "  click FILE X Y [--event MASK] [--set TOKEN=VALUE]...\n"
    "                                       what a click at gauge pixel (X, Y) sends or calls\n"
    "  render FILE [--set TOKEN=VALUE]... [--select CODE] [--scale N] -o OUT.png\n"
    "  run SCRIPT -o DIR                    frames from a script, one PNG each and a contact sheet\n"
    "  fuzz [--calls N] [--seed S] [--base B] MODULE|FOLDER...\n"
    "                                       N calls (default 1000000) per module with generated inputs;\n"
    "                                       exit 1 on any broken rule\n"
    "Values are numbers (nan, inf, -0 accepted); token 23 takes a packed word (e.g. 0x2345).\n"
    "MASK is the mouse event bit set, default 0x20000000 (left button).\n";


uint32_t parse_u32(const std::string& text, const std::string& what) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        throw std::invalid_argument(what + " \"" + text + "\" is not an unsigned number");
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || v > 0xFFFFFFFFull) throw std::invalid_argument(what + " \"" + text + "\" is not a 32-bit number");
    return static_cast<uint32_t>(v);
}

int parse_int(const std::string& text, const std::string& what) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || errno || *end || v < -1000000 || v > 1000000)
        throw std::invalid_argument(what + " \"" + text + "\" is not a whole number");
    return static_cast<int>(v);
}


// Splits "FILE --opt value ..." into positional words and options.
struct Parsed {
    std::vector<std::string> positional;
    std::vector<Setting> settings;
    std::map<std::string, std::string> options;
};

Parsed parse(const std::vector<std::string>& args, size_t from, const std::vector<std::string>& valued) {
    Parsed p;
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--set") {
            if (i + 1 >= args.size()) throw std::invalid_argument("--set needs TOKEN=VALUE");
            p.settings.push_back(parse_setting(args[++i]));
        } else if (a.size() > 1 && a[0] == '-' && !(a.size() > 1 && (std::isdigit(static_cast<unsigned char>(a[1]))))) {
            bool known = false;
            for (const auto& v : valued) known |= v == a;
            if (!known) throw std::invalid_argument("this command takes no option " + a);
            if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
            if (!p.options.emplace(a, args[++i]).second) throw std::invalid_argument(a + " is given twice");
        } else {
            p.positional.push_back(a);
        }
    }
    return p;
}

int frame(const Parsed& p, std::ostream& out) {
    auto host = Host::load(p.positional.at(0));
    apply(*host, p.settings);
    host->first_frame();
    out << "gauge \"" << host->gauge_name() << "\" after install, initialize and update\n";
    print_elements(*host, out);
    // What the routines asked of the host, and what the standalone records now hold.
    out << "host calls, in order:\n";
    std::vector<uint32_t> standalone;
    for (const ServiceCall& c : host->calls()) {
        out << "  " << c.name << "(";
        for (size_t i = 0; i < c.args.size(); ++i) out << (i ? ", " : "") << hex(c.args[i]);
        out << ")\n";
        if (c.name == "host_var_init") standalone.push_back(c.args.at(0));
    }
    for (uint32_t record : standalone) {
        const uint32_t token = host->cpu().read_u32(record + layout::kVarToken);
        out << "standalone record " << hex(record) << ": token " << token << " = "
            << (layout::is_packed_word_token(token) ? hex(host->cpu().read_u32(record + layout::kVarValue))
                                                    : shortest(host->cpu().read_f64(record + layout::kVarValue)))
            << "\n";
    }
    return kOk;
}

int click(const Parsed& p, std::ostream& out) {
    if (p.positional.size() != 3) throw std::invalid_argument("click needs FILE X Y");
    const int x = parse_int(p.positional[1], "X"), y = parse_int(p.positional[2], "Y");
    const uint32_t event = p.options.count("--event") ? parse_u32(p.options.at("--event"), "MASK") : kDefaultClickEvent;
    auto host = Host::load(p.positional[0]);
    apply(*host, p.settings);
    host->first_frame();
    print_click(host->click(x, y, event), x, y, event, out);
    return kOk;
}

}  // namespace

Setting parse_setting(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("setting \"" + text + "\" is not TOKEN=VALUE");
    Setting s{};
    s.token = parse_u32(text.substr(0, eq), "token");
    const std::string value = text.substr(eq + 1);
    if (layout::is_packed_word_token(s.token)) {
        s.is_word = true;
        s.word = parse_u32(value, "packed word");
        return s;
    }
    char* end = nullptr;
    s.value = std::strtod(value.c_str(), &end);
    if (value.empty() || *end) throw std::invalid_argument("value \"" + value + "\" of token " + std::to_string(s.token) + " is not a number");
    return s;
}

void apply(Host& host, const std::vector<Setting>& settings) {
    for (const Setting& s : settings) {
        if (s.is_word) host.set_word(s.token, s.word);
        else host.set(s.token, s.value);
    }
}

void print_elements(const Host& host, std::ostream& out) {
    out << " #  kind          res    x    y  image_flags  state\n";
    int i = 0;
    for (const ElementState& e : host.elements()) {
        out << std::setw(2) << i++ << "  " << std::string(e.depth * 2, ' ') << std::left << std::setw(14 - e.depth * 2)
            << layout::kind_name(e.kind) << std::right << std::setw(5) << e.resource_id << std::setw(5) << e.x
            << std::setw(5) << e.y << "  " << hex(e.image_flags, 8) << "   ";
        switch (e.kind) {
            case layout::kString:
                out << "text \"" << e.text << "\"  colour " << hex(e.fore_color, 8) << "  result " << shortest(e.result);
                break;
            case layout::kIcon:
                out << "picture " << shortest(e.result)
                    << (e.result == 0.0 ? " (drawn)" : e.result == -1.0 ? " (none)" : " (picture index)");
                break;
            case layout::kSlider:
                out << "amount " << shortest(e.result) << "  moved by (" << shortest(e.dx) << ", " << shortest(e.dy) << ") px";
                break;
            default: break;
        }
        out << "\n";
    }
}

void print_click(const ClickResult& click, int x, int y, uint32_t event, std::ostream& out) {
    out << "click at (" << x << ", " << y << ") with event " << hex(event, 8) << ": ";
    if (!click.region) {
        out << "no region takes it; nothing is sent or called\n";
        return;
    }
    const Region& r = *click.region;
    out << "region record " << r.number() << " (" << (r.kind == layout::kGroupBegin ? "clickable group" : "action region")
        << " at (" << r.x << ", " << r.y << ") size " << r.width << " x " << r.height << ", cursor " << r.cursor
        << ", mask " << hex(r.mouse_mask, 8) << ")\n";
    if (click.action_called) out << "  action " << hex(r.action) << " returned " << click.action_result << "\n";
    for (const SentEvent& ev : click.events)
        out << "  event " << ev.event_id << " (" << hex(ev.event_id) << ") value " << ev.value
            << (ev.by_host ? " sent by the host for the region" : " sent by the module") << "\n";
    if (click.action_called && click.events.empty()) out << "  no event sent\n";
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        (args.empty() ? err : out) << kUsageText;
        return args.empty() ? kUsage : kOk;
    }
    const std::string& command = args[0];
    try {
        if (command == "fuzz") return fuzz::command({args.begin() + 1, args.end()}, out, err);
        // The options each command takes; any other is an error, not silently ignored.
        static const std::map<std::string, std::vector<std::string>> kOptions = {
            {"inspect", {}}, {"frame", {}}, {"click", {"--event"}},
            {"render", {"-o", "--select", "--scale"}}, {"run", {"-o"}}};
        const auto known = kOptions.find(command);
        if (known == kOptions.end()) throw std::invalid_argument("unknown command \"" + command + "\"");
        Parsed p = parse(args, 1, known->second);
        if (p.positional.empty()) throw std::invalid_argument(command + " needs a FILE");
        if (command == "inspect") {
            if (p.positional.size() != 1 || !p.settings.empty()) throw std::invalid_argument("inspect takes only FILE");
            const InspectReport report = inspect_module(p.positional[0]);
            out << report.text;
            return report.problems.empty() ? kOk : kModuleFault;
        }
        if (command == "frame") {
            if (p.positional.size() != 1) throw std::invalid_argument("frame takes one FILE");
            return frame(p, out);
        }
        if (command == "click") return click(p, out);
        if (const auto* extra = find_extra_command(command)) return (*extra)(p.positional, p.settings, p.options, out, err);
        throw std::invalid_argument("unknown command \"" + command + "\"");
    } catch (const std::invalid_argument& e) {
        err << "gauge-rig: " << e.what() << "\n" << kUsageText;
        return kUsage;
    } catch (const std::exception& e) {
        err << "gauge-rig: " << e.what() << "\n";
        return kModuleFault;
    }
}

}  // namespace rig::cli
