// The serve command: the gauges live in a browser (serve/server.hpp).
#include <memory>

#include "cli/command.hpp"
#include "cockpit/config.hpp"
#include "serve/server.hpp"

namespace rig::cli {

// Registers the serve command on the app. Nothing is served here: the options are bound to storage
// that CLI11 fills while parsing, and the callback then turns the arguments into serve::Options
// and runs the server, leaving its result in context.exit_code. The callback holds context by
// reference, so context must outlive the parse.
void add_serve(CLI::App& app, Context& context) {
    CLI::App* command =
        add_command(app, "serve",
                    "the gauges live in a browser at http://127.0.0.1:PORT/, updated 18 times a second, clickable; "
                    "Ctrl-C stops",
                    "gauge-rig serve build/modules/korrin.gau build/modules/pavlet.gau --port 8098");
    struct Args {
        serve::Options serve;
        HostArgs host;
    };
    // The options write into this storage after add_serve has returned, so it lives on the heap,
    // and the callback's copy of the pointer keeps it alive.
    auto args = std::make_shared<Args>();
    command
        ->add_option("MODULE", args->serve.modules,
                     "gauge modules (.gau), shown side by side in one window; or one panel configuration (a .cfg "
                     "file), each window drawn with its gauges where its lines place them")
        ->type_name("")
        ->required();
    command
        ->add_option("--gauges", args->serve.gauges,
                     "with a configuration: the folder of the modules its lines name (default: a Gauges folder in "
                     "the configuration's folder or one above it, else the configuration's folder)")
        ->type_name("DIR");
    command->add_option("--port", args->serve.port, "the port on 127.0.0.1; 0 picks a free one and prints it")
        ->type_name("PORT")
        ->check(whole_number(values::kPort))
        ->capture_default_str();
    add_host_args(*command, args->host);
    command->callback([&context, args] {
        serve::Options options = args->serve;
        options.host = args->host.options();
        // One argument naming a .cfg file: a panel configuration, as the simulator names it.
        const auto& given = options.modules;
        // The length test comes before substr, since size() - 4 would wrap on a shorter name; a
        // bare ".cfg" does not count as a configuration.
        const bool config = given.size() == 1 && given[0].size() > 4 &&
                            cockpit::same_name(std::string_view(given[0]).substr(given[0].size() - 4), ".cfg");
        // given refers to options.modules, so the path must be copied out before the clear empties
        // it.
        if (config)
            options.config = given[0], options.modules.clear();
        else if (!options.gauges.empty())
            throw UsageError("--gauges goes with a panel configuration (.cfg), not with modules");
        context.exit_code = serve::run(options, context.out, context.err);
    });
}

}  // namespace rig::cli
