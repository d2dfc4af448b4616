#include "cli/cli.hpp"

#include <cerrno>
#include <cstdlib>
#include <gauges_version.hpp>

#include "cli/command.hpp"
#include "common/text.hpp"
#include "host/layout.hpp"

namespace rig::cli {

namespace {

uint32_t parse_u32(const std::string& text, const std::string& what) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        throw std::invalid_argument(what + " \"" + text + "\" is not an unsigned number");
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || v > 0xFFFFFFFFull) throw std::invalid_argument(what + " \"" + text + "\" is not a 32-bit number");
    return static_cast<uint32_t>(v);
}

// The commands, in the order the help lists them. A new command is a file with
// its add_* function, and a line here.
constexpr void (*kCommands[])(CLI::App&, Context&) = {add_inspect, add_frame, add_click, add_render, add_run, add_serve,
                                                            add_fuzz};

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

CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& description,
                      const std::string& example) {
    CLI::App* command = app.add_subcommand(name, description);
    command->footer("\nExample:\n  " + example);
    return command;
}

CLI::Validator whole_number_in(long long low, long long high) {
    const std::string range = "[" + std::to_string(low) + ", " + std::to_string(high) + "]";
    return CLI::Validator(
        [low, high, range](std::string& text) -> std::string {
            errno = 0;
            char* end = nullptr;
            const bool negative = !text.empty() && text[0] == '-';
            // Unsigned parsing for the top of the 64-bit range; the sign is checked against `low`.
            const unsigned long long magnitude = std::strtoull(text.c_str() + (negative ? 1 : 0), &end, 0);
            if (text.empty() || text.size() == (negative ? 1u : 0u) || *end || errno || std::isspace(text[negative]) ||
                text[negative] == '-' || text[negative] == '+')
                return "\"" + text + "\" is not a whole number";
            const bool fits = negative ? low < 0 && magnitude <= static_cast<unsigned long long>(-(low + 1)) + 1
                                       : magnitude <= static_cast<unsigned long long>(high) &&
                                             (low <= 0 || magnitude >= static_cast<unsigned long long>(low));
            if (!fits) return text + " is out of range " + range;
            return {};
        },
        "");
}

HostOptions HostArgs::options() const {
    HostOptions o;
    o.base = base;
    o.x87_control_word = x87;
    return o;
}

uint16_t parse_x87_control_word(const std::string& text) {
    for (const X87Name& n : kX87Names)
        if (text == n.name) return n.word;
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end || errno || text[0] == '-' || text[0] == '+' || v > 0xFFFF)
        throw std::invalid_argument("x87 control word \"" + text + "\" is neither a 16-bit number nor one of win32, extended, single");
    if ((v & 0x3F) != 0x3F)
        throw std::invalid_argument("x87 control word " + text + " unmasks an exception: hosts call gauges with the six low bits set");
    return static_cast<uint16_t>(v);
}

void add_host_args(CLI::App& command, HostArgs& args) {
    std::string names;
    for (const X87Name& n : kX87Names) names += printf_string("; %s = 0x%04X", n.name, n.word);
    command
        .add_option_function<std::string>(
            "--x87", [&args](const std::string& text) { args.x87 = parse_x87_control_word(text); },
            "the x87 control word the host keeps while it calls the module (default win32)" + names)
        ->type_name("WORD")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                try {
                    parse_x87_control_word(text);
                    return {};
                } catch (const std::invalid_argument& e) {
                    return e.what();
                }
            },
            ""));
    command
        .add_option("--base", args.base,
                    "load the module at this address, a multiple of 0x10000 from 0x10000 to 0x7FFF0000 "
                    "(default: an address other than the module's preferred one, so that a missing relocation shows)")
        ->type_name("ADDRESS")
        ->check(whole_number_in(0x10000, 0x7FFF0000))
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                return std::strtoull(text.c_str(), nullptr, 0) % 0x10000 ? "base " + text + " is not a multiple of 0x10000"
                                                                          : std::string();
            },
            ""));
}

void add_json_flag(CLI::App& command, bool& json) {
    command.add_flag("--json", json, "print one JSON document (records, calls, texts, checks) instead of text");
}

std::unique_ptr<Host> ModuleArgs::load() const {
    auto module = Host::load(path, host.options());
    apply(*module, settings);
    return module;
}

void add_module_args(CLI::App& command, ModuleArgs& args) {
    command.add_option("FILE", args.path, "the gauge module (.gau)")->type_name("")->required();
    command
        .add_option_function<std::vector<std::string>>(
            "--set",
            [&args](const std::vector<std::string>& texts) {
                for (const std::string& text : texts) args.settings.push_back(parse_setting(text));
            },
            "set variable TOKEN to VALUE before the module is installed; VALUE is a number (nan, inf, -0 "
            "accepted), for token 23 a packed word such as 0x2345")
        ->type_name("TOKEN=VALUE")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                try {
                    parse_setting(text);
                    return {};
                } catch (const std::invalid_argument& e) {
                    return e.what();
                }
            },
            ""));
    add_host_args(command, args.host);
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    CLI::App app("gauge-rig: look at, run, click and fuzz a gauge module without the simulator.\n"
                 "Exit codes: 0 success, 1 the gauge or its file is at fault, 2 usage error.",
                 "gauge-rig");
    app.set_version_flag("--version", std::string("gauge-rig ") + GAUGES_VERSION);
    app.require_subcommand(1);
    app.footer("\nRun gauge-rig COMMAND --help for a command's options and an example.");
    // Usage errors name the command's help.
    app.failure_message([](const CLI::App* app, const CLI::Error& e) {
        const auto used = app->get_subcommands();
        return "gauge-rig: " + std::string(e.what()) + "\nRun gauge-rig " +
               (used.empty() ? std::string() : used.front()->get_name() + " ") + "--help for the options.\n";
    });
    Context context{out, err};
    for (auto add : kCommands) add(app, context);

    // `gauge-rig help [COMMAND]` reads as `gauge-rig [COMMAND] --help`.
    std::vector<std::string> words = args;
    if (!words.empty() && words[0] == "help") {
        words.erase(words.begin());
        words.push_back("--help");
    }
    std::vector<const char*> argv{"gauge-rig"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    try {
        if (!words.empty() && words[0][0] != '-' && 
            app.get_subcommands([&](const CLI::App* c) { return c->check_name(words[0]); }).empty())
            throw UsageError("unknown command \"" + words[0] + "\"; gauge-rig --help lists them");
        app.parse(static_cast<int>(argv.size()), argv.data());
        return context.exit_code;
    } catch (const CLI::Success& e) {  // --help, --version
        app.exit(e, out, err);
        return kOk;
    } catch (const CLI::ParseError& e) {
        if (args.empty()) err << app.help();
        else app.exit(e, out, err);
        return kUsage;
    } catch (const UsageError& e) {
        err << "gauge-rig: " << e.what() << "\n";
        return kUsage;
    } catch (const std::exception& e) {
        err << "gauge-rig: " << e.what() << "\n";
        return kModuleFault;
    }
}

}  // namespace rig::cli
