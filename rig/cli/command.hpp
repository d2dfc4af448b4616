// How a command of gauge-rig is put together: each command file declares its
// command and options on the CLI11 app (one add_* function each, listed in
// cli.cpp), and commands that run module code share their options through
// HostArgs and ModuleArgs, declared once here.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "host/host.hpp"
#include "values/values.hpp"

namespace rig::cli {

// Where a command writes, and the exit code it leaves.
struct Context {
    std::ostream& out;
    std::ostream& err;
    bool err_is_terminal = false;
    int exit_code = kOk;
    // The module a command is working on: a fault of the gauge names it.
    std::string module;
};

// A new command: its name, one line on what it does, and an example shown by
// `gauge-rig NAME --help`.
CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& description,
                      const std::string& example);

// The options that shape how the host loads and calls a module. Every command
// that runs module code takes them (a new one is declared in add_host_args).
struct HostArgs {
    uint32_t base = 0;  // 0: the host's default
    uint16_t x87 = Cpu::kWindowsFpuControlWord;
    HostOptions options() const;
};

// An x87 control word as the user gives it: one of the names below or a
// 16-bit number with every exception masked (the six low bits set).
struct X87Name {
    const char* name;
    uint16_t word;
    const char* what;
};
inline constexpr X87Name kX87Names[] = {
    {"win32", 0x027F, "53-bit precision, round to nearest: what a Windows thread starts with"},
    {"extended", 0x037F, "64-bit precision, round to nearest: FNINIT's word, and what a mingw-built host runs at"},
    {"single", 0x007F, "24-bit precision, round to nearest: common after 3D set-up"},
};
uint16_t parse_x87_control_word(const std::string& text);  // throws std::invalid_argument
void add_host_args(CLI::App& command, HostArgs& args);

// One module file, loaded under HostArgs with --set values applied: inspect,
// frame, click, render.
struct ModuleArgs {
    std::string path;
    std::vector<values::Setting> settings;
    HostArgs host;
    bool json = false;  // for the commands that take --json (add_json_flag)
    std::unique_ptr<Host> load() const;
    // After the gauge has run: a warning on `err` for each setting of a token it reads nowhere.
    void warn_unread(Host& host, std::ostream& err) const;
};
void add_module_args(CLI::App& command, ModuleArgs& args);
// --set TOKEN=VALUE, as many as given: the variables a command sets before the gauges are installed.
void add_set_option(CLI::App& command, std::vector<values::Setting>& settings);

// --json: the command prints one JSON document instead of its text (docs/rig.md has the shape);
// `holding` says in a few words what the document holds.
void add_json_flag(CLI::App& command, bool& json, const std::string& holding = "records, calls, texts, checks");

// The check of a whole-number option: decimal or 0x hex, within the range (values/values.hpp).
CLI::Validator whole_number(const values::Range& range);

// The commands, one per file, in the order `gauge-rig --help` lists them.
void add_inspect(CLI::App& app, Context& context);
void add_frame(CLI::App& app, Context& context);
void add_click(CLI::App& app, Context& context);
void add_render(CLI::App& app, Context& context);
void add_panel(CLI::App& app, Context& context);
void add_run(CLI::App& app, Context& context);
void add_serve(CLI::App& app, Context& context);
void add_fuzz(CLI::App& app, Context& context);

}  // namespace rig::cli
