// The commands that look at one module: inspect, frame and click.
#include <iomanip>
#include <functional>
#include <memory>

#include "cli/command.hpp"
#include "common/text.hpp"
#include "host/account.hpp"
#include "host/layout.hpp"
#include "host/mouse_events.hpp"
#include "inspect/inspect.hpp"
#include "inspect/json_view.hpp"

namespace rig::cli {

namespace {

// One line per element: kind, position, flags and what its callback produced.
void print_elements(const Host& host, std::ostream& out) {
    // The headings line up with the widths set in the loop, so a change to one column needs the
    // same change here.
    out << " #  kind          res    x    y  image_flags  state\n";
    int i = 0;
    for (const ElementState& e : host.elements()) {
        // The indent is taken out of the kind column, so the columns after it stay aligned at each
        // depth: at depth 2, 4 spaces and a 10-wide name still make 14. Left alignment stays on
        // until it is changed, hence the switch back to right before the numbers, while setw holds
        // for one item only.
        out << std::setw(2) << i++ << "  " << std::string(e.depth * 2, ' ') << std::left << std::setw(14 - e.depth * 2)
            << layout::kind_name(e.kind) << std::right << std::setw(5) << e.resource_id << std::setw(5) << e.x
            << std::setw(5) << e.y << "  " << hex(e.image_flags, 8) << "   " << account::element_state(e) << "\n";
    }
}

// The click's line, then each service call it caused.
void print_click(const account::ClickAccount& click, const Host& host, std::ostream& out) {
    // The calls listed are whatever the host's log holds, so the caller has to clear the log
    // before the click for them to be the click's own.
    out << click.text() << "\n";
    for (const ServiceCall& c : host.calls()) out << "  " << account::service_call(c) << "\n";
}

// What the routines asked of the host, and what the standalone records now hold.
void print_calls(Host& host, std::ostream& out) {
    out << "host calls, in order:\n";
    for (const ServiceCall& c : host.calls()) out << "  " << account::service_call(c) << "\n";
    // These are addresses in the module's memory, so token and value are read through the emulated
    // processor at fixed offsets, after the routines have run.
    for (uint32_t record : host.standalone_records()) {
        const uint32_t token = host.cpu().read_u32(record + layout::kVarToken);
        out << "standalone record " << hex(record) << ": token " << token << " = "
            << (layout::is_packed_word_token(token) ? hex(host.cpu().read_u32(record + layout::kVarValue))
                                                    : shortest(host.cpu().read_f64(record + layout::kVarValue)))
            << "\n";
    }
}

}  // namespace

void add_inspect(CLI::App& app, Context& context) {
    CLI::App* command =
        add_command(app, "inspect", "every record of the module, decoded and checked; the panel.cfg line for it",
                    "gauge-rig inspect build/modules/korrin.gau");
    // Shared with the callback, which runs after this function has returned; the options hold
    // references into it.
    auto args = std::make_shared<ModuleArgs>();
    add_module_args(*command, *args);
    add_json_flag(*command, args->json);
    command->callback([&context, args] {
        const std::string& path = args->path;
        // The loader is handed over as a function instead of a loaded host, so the load happens
        // inside inspect_loaded and its outcome can become part of the report.
        const InspectReport report = inspect_loaded([&] { return args->load(); }, path);
        if (args->json) {
            json_view::json j = {{"module", path},
                                 {"loaded", report.loaded},
                                 {"ok", report.problems.empty()},
                                 {"problems", report.problems}};
            // Without a host only the four keys above are written; the parts below all need one to
            // read from.
            if (report.host) {
                Host& host = *report.host;
                json_view::put_gauge_name(j, host);
                j["panel_lines"] = report.panel_lines;
                j["loads"] = {{"windows_9x", report.loads.windows_9x}, {"reasons", report.loads.reasons}};
                // Each part on its own: one the host cannot read is null, and
                // "unreadable" says why, so the document is always whole.
                const std::pair<const char*, std::function<json_view::json()>> parts[] = {
                    {"image", [&] { return json_view::image(host); }},
                    {"records", [&] { return json_view::records(host); }},
                    {"elements", [&] { return json_view::elements(host); }},
                    {"regions", [&] { return json_view::regions(host); }},
                    {"variables", [&] { return json_view::standalone_variables(host); }},
                    {"calls", [&] { return json_view::calls(host); }},
                };
                // The parts are functions, so none is read until its turn comes inside the try,
                // and a failure in one leaves the others to run.
                for (const auto& [key, part] : parts) {
                    try {
                        j[key] = part();
                    } catch (const std::exception& e) {
                        j[key] = nullptr;
                        // The "unreadable" object comes into being with the first failure, so the
                        // key is absent when each part could be read.
                        j["unreadable"][key] = e.what();
                    }
                }
            }
            // Written before the throw below, so with --json a module that fails to load still
            // yields a document, with "loaded" false, as well as the error.
            context.out << json_view::dump(j);
        }
        // For a failed load the report's text serves as the error message, less its last
        // character, the line end.
        if (!report.loaded) throw std::runtime_error(report.text.substr(0, report.text.size() - 1));
        if (!args->json) context.out << report.text;
        // Problems do not cut the output short: the full report is out by now, and only the count
        // goes to the error stream, together with the failing exit code.
        if (!report.problems.empty()) {
            context.err << "gauge-rig: " << path << ": " << report.problems.size() << " problem(s) found\n";
            context.exit_code = kModuleFault;
        }
    });
}

void add_frame(CLI::App& app, Context& context) {
    CLI::App* command = add_command(app, "frame", "install, initialize and update the gauge; print every element",
                                    "gauge-rig frame build/modules/tesmar.gau --set 23=0x2345");
    auto args = std::make_shared<ModuleArgs>();
    add_module_args(*command, *args);
    add_json_flag(*command, args->json);
    command->callback([&context, args] {
        auto host = args->load();
        // Set before the first frame runs the gauge, so that a fault in it is reported with the
        // module's path.
        context.module = args->path;
        // The frame has to come before warn_unread, which can tell a setting nobody reads only
        // after the gauge has run, and before the printing below, which shows the state the
        // callbacks left.
        host->first_frame();
        args->warn_unread(*host, context.err);
        if (args->json) {
            json_view::json j = {{"module", args->path}};
            json_view::put_gauge_name(j, *host);
            j["elements"] = json_view::elements(*host);
            j["calls"] = json_view::calls(*host);
            j["variables"] = json_view::standalone_variables(*host);
            context.out << json_view::dump(j);
            return;
        }
        context.out << "gauge " << json_view::gauge_name_text(*host) << " after install, initialize and update\n";
        print_elements(*host, context.out);
        print_calls(*host, context.out);
    });
}

void add_click(CLI::App& app, Context& context) {
    CLI::App* command = add_command(
        app, "click", "what a click at gauge pixel (X, Y) sends or calls, and what the simulator does with it",
        "gauge-rig click build/modules/tesmar.gau 100 20");
    struct Args {
        ModuleArgs module;
        int x = 0, y = 0;
        uint32_t event = kDefaultClickEvent;
    };
    // Shared with the callback for the same reason as in the other commands: the options write
    // into it during the parse, and the callback reads it later.
    auto args = std::make_shared<Args>();
    add_module_args(*command, args->module);
    // A mouse position the host could report: a signed 16-bit screen coordinate.
    const std::string coordinate = values::kClickCoordinate.text();
    // X and Y are positional and are filled in the order declared, after the module's path, so
    // moving these declarations would change the command line.
    command->add_option("X", args->x, "gauge pixel column, " + coordinate)
        ->type_name("")
        ->required()
        ->check(whole_number(values::kClickCoordinate));
    command->add_option("Y", args->y, "gauge pixel row, " + coordinate)
        ->type_name("")
        ->required()
        ->check(whole_number(values::kClickCoordinate));
    command
        ->add_option("--event", args->event,
                     "the mouse event bit set, default 0x20000000; the rig's host names " + mouse_event_list())
        ->type_name("MASK")
        ->check(whole_number(values::kEventMask));
    add_json_flag(*command, args->module.json);
    command->callback([&context, args] {
        auto host = args->module.load();
        context.module = args->module.path;
        // The click needs a gauge that has been installed, initialized and updated, so one whole
        // frame runs first, with its calls logged like any other.
        host->first_frame();
        args->module.warn_unread(*host, context.err);
        host->clear_logs();  // from here on: what the click made the module do
        // The account is taken once and then shown in one of two forms, so the text and the JSON
        // describe the same click. The host's call log now holds only what came after clear_logs.
        const account::ClickAccount click = account::click(*host, args->x, args->y, args->event);
        if (args->module.json) {
            json_view::json j = {{"module", args->module.path}};
            json_view::put_gauge_name(j, *host);
            // update merges the click's keys into the top level of the document instead of nesting
            // them under a key of their own.
            j.update(json_view::click(click, *host));
            j["calls"] = json_view::calls(*host);
            context.out << json_view::dump(j);
            return;
        }
        print_click(click, *host, context.out);
    });
}

}  // namespace rig::cli
