/*
 * Turns the words of a command line into one run of a subcommand and an exit code. run() builds
 * the CLI11 application, lets each function in kCommands register its subcommand with a shared
 * Context, and parses; the subcommand does its work during that parse and leaves its exit code in
 * the Context. The other functions are building blocks for the commands: they declare shared
 * options, check their text while parsing, and load a module with the chosen settings. Failures
 * travel as exceptions to run(), whose catch clauses choose the message and the code.
 */
#include "cli/cli.hpp"

#include <cerrno>
#include <cstdlib>
#include <gauges_version.hpp>

#include "cli/command.hpp"
#include "common/text.hpp"
#include "host/layout.hpp"
#include "values/values.hpp"
#include "common/files.hpp"
#include "pe/reader.hpp"

namespace rig::cli {

namespace {

// The commands, in the order the help lists them. A new command is a file with
// its add_* function, and a line here.
constexpr void (*kCommands[])(CLI::App&, Context&) = {add_inspect, add_frame, add_click, add_render,
                                                      add_panel,   add_run,   add_serve, add_fuzz};

}  // namespace

// The application owns the returned command; the caller only adds options to it. The example is
// shown at the end of the command's help.
CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& description,
                      const std::string& example) {
    CLI::App* command = app.add_subcommand(name, description);
    command->footer("\nExample:\n  " + example);
    return command;
}

namespace {

// A check of an option's text by the values room: its refusal is the option's error.
template <class Parse>
CLI::Validator refused_by(Parse parse) {
    // CLI11 takes an empty string as acceptance and any other as the error message. The parsed
    // value is thrown away here, so the option parses the text again to store it.
    return CLI::Validator(
        [parse](std::string& text) -> std::string {
            try {
                parse(text);
                return {};
            } catch (const values::ValueError& e) {
                return e.what();
            }
        },
        "");
}

}  // namespace

// Besides checking, this rewrites the option's text: one that reads as 4096 in hexadecimal is
// handed on as "4096". A number outside the range is refused with the message of the ValueError.
CLI::Validator whole_number(const values::Range& range) {
    return CLI::Validator(
        [range](std::string& text) -> std::string {
            try {
                // The option gets the number in decimal, as CLI11 reads it.
                text = std::to_string(values::whole(text, range));
                return {};
            } catch (const values::ValueError& e) {
                return e.what();
            }
        },
        "");
}

// Only the base and the control word come from the command line; the other host options keep their
// defaults.
HostOptions HostArgs::options() const {
    HostOptions o;
    o.base = base;
    o.x87_control_word = x87;
    return o;
}

// The options write into args when the line is parsed, after this function has returned, so args
// must outlive the parse.
void add_host_args(CLI::App& command, HostArgs& args) {
    std::string names;
    for (const values::X87Name& n : values::kX87Names)
        names += printf_string("; %s = 0x%04X", std::string(n.name).c_str(), n.word);
    // The text is parsed twice: the check turns a refusal into an error of this option, and only
    // then does the function store the word.
    command
        .add_option_function<std::string>(
            "--x87", [&args](const std::string& text) { args.x87 = values::x87_control_word(text); },
            "the x87 control word the host keeps while it calls the module (default win32)" + names)
        ->type_name("WORD")
        ->check(refused_by([](const std::string& text) { values::x87_control_word(text); }));
    command
        .add_option(
            "--base", args.base,
            "load the module at this address, " + values::kBase.text() +
                ", its image ending below 0x7FF00000 "
                "(default: an address other than the module's preferred one, so that a missing relocation shows)")
        ->type_name("ADDRESS")
        ->check(whole_number(values::kBase));
}

void add_json_flag(CLI::App& command, bool& json, const std::string& holding) {
    command.add_flag("--json", json, "print one JSON document (" + holding + ") instead of text");
}

// The settings are in place before the caller gets the host, so a later install already finds
// them.
std::unique_ptr<Host> ModuleArgs::load() const {
    auto module = Host::load(path, host.options());
    values::apply(*module, settings);
    return module;
}

// Only writes warnings, one for each setting concerned; the exit code stays as it is.
void ModuleArgs::warn_unread(Host& host, std::ostream& err) const {
    for (const values::Setting& s : settings)
        if (const auto warning = values::unread_warning(host, s.token, path))
            err << "gauge-rig: warning: " << *warning << "\n";
}

// Settings are appended in the order given, so "--set 5=1 --set 6=2" leaves two entries. The
// vector is held by reference and must live until the parse is over.
void add_set_option(CLI::App& command, std::vector<values::Setting>& settings) {
    command
        .add_option_function<std::vector<std::string>>(
            "--set",
            [&settings](const std::vector<std::string>& texts) {
                for (const std::string& text : texts) settings.push_back(values::setting(text));
            },
            "set variable TOKEN to VALUE before the module is installed, one setting per --set; VALUE is a number "
            "(nan, inf, -0 accepted), for token 23 a frequency such as 123.45 or its packed word such as 0x2345")
        ->type_name("TOKEN=VALUE")
        // One value per --set, so that the module's path after it is never taken for a setting.
        ->allow_extra_args(false)
        ->check(refused_by([](const std::string& text) { values::setting(text); }));
}

void add_module_args(CLI::App& command, ModuleArgs& args) {
    command.add_option("FILE", args.path, "the gauge module (.gau)")->type_name("")->required();
    add_set_option(command, args.settings);
    add_host_args(command, args.host);
}

// The catch clauses run from special to general: CLI11's Success and ExtrasError are both
// ParseErrors, and the last clause takes any standard exception, so a clause moved below its base
// would never be reached.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool err_is_terminal) {
    CLI::App app(
        "gauge-rig: look at, run, click and fuzz a gauge module without the simulator.\n"
        "Exit codes: 0 success, 1 the gauge or its file is at fault, 2 usage error.",
        "gauge-rig");
    app.set_version_flag("-V,--version", std::string("gauge-rig ") + GAUGES_VERSION);
    app.require_subcommand(1);
    app.footer("\nRun gauge-rig COMMAND --help for a command's options and an example.");
    // Usage errors name the command's help.
    app.failure_message([](const CLI::App* app, const CLI::Error& e) {
        // Without an argument get_subcommands gives the commands used on this line; with a filter,
        // as further down, it gives the declared ones.
        const auto used = app->get_subcommands();
        return "gauge-rig: " + std::string(e.what()) + "\nRun gauge-rig " +
               (used.empty() ? std::string() : used.front()->get_name() + " ") + "--help for the options.\n";
    });
    // The commands keep a reference to this object, so it must live until the parse has ended. The
    // exit code starts as success and changes only if a command sets it.
    Context context{out, err, err_is_terminal, kOk, {}};
    for (auto add : kCommands) add(app, context);

    // `gauge-rig help [COMMAND]` reads as `gauge-rig [COMMAND] --help`.
    std::vector<std::string> words = args;
    // "help click" becomes "click --help", and "help" alone becomes "--help".
    if (!words.empty() && words[0] == "help") {
        words.erase(words.begin());
        words.push_back("--help");
    }
    // These pointers refer to the strings in words, which must not change from here on. The first
    // entry is the program name, which CLI11 skips.
    std::vector<const char*> argv{"gauge-rig"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    try {
        // An unknown command is caught before parsing so that the message can suggest a near name.
        // Empty words and words that begin with a dash are left to CLI11.
        if (!words.empty() && !words[0].empty() && words[0][0] != '-' &&
            app.get_subcommands([&](const CLI::App* c) { return c->check_name(words[0]); }).empty()) {
            std::vector<std::string> names;
            for (const CLI::App* c : app.get_subcommands({})) names.push_back(c->get_name());
            throw UsageError("unknown command \"" + words[0] + "\"" + suggestion(words[0], names) +
                             "; gauge-rig --help lists them");
        }
        app.parse(static_cast<int>(argv.size()), argv.data());
        return context.exit_code;
    } catch (const CLI::Success& e) {  // --help, --version
        app.exit(e, out, err);
        return kOk;
    } catch (const CLI::ExtrasError& e) {
        // An unknown option: name the nearest one the command has.
        const auto used = app.get_subcommands();
        // The leftovers and option names come from the command in use, or from the application
        // when none was reached.
        const CLI::App* command = used.empty() ? &app : used.front();
        std::vector<std::string> names;
        for (const CLI::Option* o : command->get_options())
            for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
        std::string hint;
        // Only leftovers that look like options get a suggestion; a stray file name appears in the
        // message without one.
        for (const std::string& extra : command->remaining())
            if (!extra.empty() && extra[0] == '-') hint += suggestion(extra, names);
        err << "gauge-rig: " << e.what() << hint << "\nRun gauge-rig "
            << (used.empty() ? std::string() : used.front()->get_name() + " ") << "--help for the options.\n";
        return kUsage;
    } catch (const CLI::ParseError& e) {
        // With no arguments at all the full help is printed, but to err and with the usage code,
        // since nothing was run.
        if (args.empty())
            err << app.help();
        else
            app.exit(e, out, err);
        return kUsage;
    } catch (const UsageError& e) {
        err << "gauge-rig: " << e.what() << "\n";
        return kUsage;
    } catch (const LoadError& e) {  // names its file already
        err << "gauge-rig: " << e.what() << "\n";
        return kModuleFault;
    } catch (const FileError& e) {  // an output file, named
        err << "gauge-rig: " << e.what() << "\n";
        return kModuleFault;
    } catch (const std::exception& e) {
        // The module's name is put in front when a command has recorded it, because these
        // exceptions, unlike the two kinds above, need not name a file.
        err << "gauge-rig: " << (context.module.empty() ? "" : shown_text(context.module) + ": ") << e.what() << "\n";
        return kModuleFault;
    }
}

}  // namespace rig::cli
