// The serve command: the gauges live in a browser (serve/server.hpp).
#include <memory>

#include "cli/command.hpp"
#include "serve/server.hpp"

namespace rig::cli {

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
    auto args = std::make_shared<Args>();
    command->add_option("MODULE", args->serve.modules, "gauge modules (.gau), shown side by side")
        ->type_name("")
        ->required();
    command->add_option("--port", args->serve.port, "the port on 127.0.0.1; 0 picks a free one and prints it")
        ->type_name("PORT")
        ->check(whole_number(values::kPort))
        ->capture_default_str();
    add_host_args(*command, args->host);
    command->callback([&context, args] {
        serve::Options options = args->serve;
        options.host = args->host.options();
        context.exit_code = serve::run(options, context.out, context.err);
    });
}

}  // namespace rig::cli
