// gauge-rig panel: a panel configuration read, checked and drawn.
#include <memory>

#include "cli/command.hpp"
#include "cockpit/account.hpp"
#include "cockpit/json_view.hpp"
#include "cockpit/panel.hpp"
#include "common/files.hpp"
#include "render/render.hpp"

namespace rig::cli {

namespace {

// The checks, for the help: walked from the one table.
std::string checks_help() {
    // Built from the table at each start, so a check added to kChecks shows up in the help with
    // its severity and needs no edit here.
    std::string s = "\nChecks (errors exit 1, warnings and notes exit 0):\n";
    for (const cockpit::Check& c : cockpit::kChecks)
        s += "  " + std::string(c.name) + " (" + std::string(cockpit::severity_name(c.severity)) + "): " +
             std::string(c.what) + "\n";
    return s;
}

}  // namespace

void add_panel(CLI::App& app, Context& context) {
    CLI::App* command = add_command(
        app, "panel",
        "read and check a panel configuration (panel.cfg); with -o, draw each window with its gauges to a PNG",
        "gauge-rig panel build/examples/Panel/panel.cfg -o panel");
    // add_command has already set a footer with the example; the checks go in front of it, so this
    // must follow that call and must include the old text or the example would be lost.
    command->footer(checks_help() + command->get_footer());
    struct Args {
        std::string config;
        std::string dir;
        std::string gauges;
        cockpit::PanelOptions options;
        HostArgs host;
        int scale = 1;
        bool json = false;
    };
    // Shared with the callback, which runs after this function has returned and reads what the
    // options wrote here.
    auto args = std::make_shared<Args>();
    command->add_option("CONFIG", args->config, "the panel configuration (panel.cfg)")->type_name("")->required();
    command
        ->add_option("-o", args->dir,
                     "the folder for one PNG per window (windowNN.png) and the account (account.txt, account.json), "
                     "replaced whole when the command ends: a new or empty folder, or one an earlier run wrote")
        ->type_name("DIR")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // A CLI11 check returns an empty string to accept the value and a message to
                // refuse it, so only a lone - is turned down here, before the panel is opened.
                return text == "-" ? "panel writes a folder of pictures; standard output (-) cannot take it" : "";
            },
            ""));
    command
        ->add_option("--gauges", args->gauges,
                     "the folder of the modules the lines name (default: a Gauges folder in the configuration's "
                     "folder or one above it, as in the simulator's tree, else the configuration's folder)")
        ->type_name("DIR");
    command->add_option("--scale", args->scale, "pixels per panel pixel in the pictures, " + values::kScale.text())
        ->type_name("N")
        ->check(whole_number(values::kScale));
    // The settings go straight into the panel's options, while the host's options are kept apart
    // in args and converted in the callback, once the parse has filled them.
    add_set_option(*command, args->options.settings);
    add_host_args(*command, args->host);
    add_json_flag(*command, args->json, "every window, gauge line and finding, and the pictures written");
    command->callback([&context, args] {
        args->options.host = args->host.options();
        // Left unset when the option is not given, which is what lets the default search for the
        // folder take place.
        if (!args->gauges.empty()) args->options.gauges = args->gauges;
        const auto panel = cockpit::Panel::open(args->config, args->options);
        std::string wrote;
        std::vector<std::string> pictures;
        // Without -o no window is drawn: the panel is only read and checked, and both the list of
        // pictures and the "wrote" lines stay empty.
        if (!args->dir.empty()) {
            OutputFolder folder(args->dir);
            for (size_t i = 0; i < panel->windows().size(); ++i) {
                // The window's picture and its name are found by the same index. The size reported
                // below is the enlarged one: a 640 x 480 window at --scale 2 is listed as 1280 x
                // 960.
                const render::Picture picture = render::upscale(panel->picture(i), args->scale);
                const std::string name = panel->windows()[i].window->picture_name();
                folder.write(name, picture.png());
                const std::string path = (std::filesystem::path(args->dir) / name).string();
                pictures.push_back(path);
                wrote += "wrote " + path + " (" + std::to_string(picture.width()) + " x " +
                         std::to_string(picture.height()) + " pixels)\n";
            }
            folder.write("account.txt", cockpit::account::text(*panel));
            folder.write("account.json", rig::json_view::dump(cockpit::json_view::account(*panel)));
            // The commit comes after the last write, so an exception while drawing or writing
            // skips it. The "wrote" lines are only collected until then and are printed after the
            // commit has succeeded.
            folder.commit();
            wrote += "wrote " + (std::filesystem::path(args->dir) / "account.txt").string() + " and account.json\n";
        }
        if (args->json) {
            // The printed document is the account plus the paths of the pictures; account.json in
            // the folder was written without that key.
            auto j = cockpit::json_view::account(*panel);
            j["pictures"] = pictures;
            context.out << rig::json_view::dump(j);
        } else {
            context.out << cockpit::account::text(*panel) << wrote;
        }
        const cockpit::Counts counts = panel->counts();
        // Only errors change the exit code. The account and the pictures are complete by now, so a
        // panel with errors can still be looked at.
        if (counts.errors) {
            // Flushed so that the account appears before the error line when both streams go to
            // the same place.
            context.out.flush();
            context.err << "gauge-rig: " << args->config << ": " << counts.text() << "\n";
            context.exit_code = kModuleFault;
        }
    });
}

}  // namespace rig::cli
