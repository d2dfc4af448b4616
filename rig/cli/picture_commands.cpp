// The picture-making commands: render and run.
#include <memory>

#include "cli/command.hpp"
#include "common/files.hpp"
#include "common/stop.hpp"
#include "common/stream.hpp"
#include "inspect/json_view.hpp"
#include "render/render.hpp"
#include "script/script.hpp"

namespace rig::cli {

namespace {

// run --json: what the run wrote and how far it got (docs/rig.md has the shape).
json_view::json run_summary(const script::ScriptFile& script, const script::RunResult& r) {
    using json = json_view::json;
    json pictures = json::array();
    for (const script::RunPicture& p : r.pictures)
        pictures.push_back({{"name", p.name}, {"file", p.file.string()}, {"line", p.line}, {"step", p.step}});
    // An empty path means that the file was not written, and becomes null so that a reader need
    // not treat an empty string as a special case.
    const auto file_or_null = [](const std::filesystem::path& p) { return p.empty() ? json() : json(p.string()); };
    // The keys are the same for each run, with null for what did not come about. "steps" is the
    // length of the script and "steps_done" how far the run got, so the two differ when a signal
    // stopped it early.
    return {{"script", script.path},
            {"folder", r.folder.empty() ? json() : json(r.folder.string())},
            {"kept_earlier_run", r.kept_earlier_run},
            {"frames", r.frames},
            {"pictures", pictures},
            {"sheet", file_or_null(r.sheet)},
            {"animation", file_or_null(r.animation)},
            {"steps", script.steps},
            {"steps_done", r.steps_done},
            {"stopped_by", r.stopped_by ? json(signal_name(r.stopped_by)) : json()},
            {"warnings", r.warnings}};
}

}  // namespace

void add_render(CLI::App& app, Context& context) {
    CLI::App* command =
        add_command(app, "render", "one frame of the gauge as the pilot sees it, to a PNG",
                    "gauge-rig render build/modules/korrin.gau --set 45=45 --set 103=1 --scale 2 -o ap.png");
    struct Args {
        ModuleArgs module;
        std::string path;
        render::Options render;
        uint32_t select = 0;
    };
    // The options write into this object during the parse and the callback reads it after this
    // function has returned, so both share its ownership.
    auto args = std::make_shared<Args>();
    add_module_args(*command, args->module);
    command
        ->add_option("-o", args->path,
                     "the PNG to write, whole or not at all; a symbolic link writes the file it points to, a FIFO "
                     "or device takes the PNG as a stream, - is standard output")
        ->type_name("OUT.png")
        ->required();
    // The option itself is kept, because the callback must know whether it was given: the variable
    // is 0 both when it is missing and when the user types 0. The command owns the option, so the
    // pointer stays valid for the callback.
    CLI::Option* select =
        command->add_option("--select", args->select, "the selection code whose highlight ranges to show")
            ->type_name("CODE")
            ->check(whole_number(values::kSelectionCode));
    command->add_option("--scale", args->render.scale, "pixels per gauge pixel, " + values::kScale.text())
        ->type_name("N")
        ->check(whole_number(values::kScale));
    command->callback([&context, args, select] {
        // Not given, the renderer's own default for the selection stands.
        if (select->count()) args->render.select = args->select;
        auto host = args->module.load();
        context.module = args->module.path;
        host->first_frame();
        // Warnings go to the error stream, so they do not mix with a picture sent to standard
        // output.
        args->module.warn_unread(*host, context.err);
        const render::Picture picture = render::draw(*host, args->render);
        if (args->path == "-") {  // the picture is standard output, so nothing else goes there
            const std::string png = picture.png();
            // The length is passed along because a PNG holds zero bytes, which would end a plain C
            // string early.
            context.out.write(png.data(), static_cast<std::streamsize>(png.size()));
            // The flush has to come before the test: a full disk or closed pipe may show only when
            // the buffered bytes are really written, and the stream's state tells of it
            // afterwards.
            context.out.flush();
            if (!context.out) throw FileError("cannot write the picture to standard output");
            return;
        }
        picture.write_png(args->path);
        context.out << "wrote " << args->path << " (" << picture.width() << " x " << picture.height() << " pixels)\n";
    });
}

void add_run(CLI::App& app, Context& context) {
    CLI::App* command = add_command(app, "run", "frames from a script: one PNG each and a contact sheet",
                                    "gauge-rig run scripts/gallery.txt -o gallery");
    // The grammar is put in front of the footer that add_command set, so the example stays the
    // last thing in the help.
    command->footer("\nA script's lines (# starts a comment to the end of the line):\n" + script::grammar() +
                    command->get_footer());
    struct Args {
        std::string script;
        std::string dir;
        std::string animation;
        bool quiet = false;
        bool json = false;
        HostArgs host;
    };
    // Shared with the callback, which runs after this function has returned; the options below
    // hold references to its fields.
    auto args = std::make_shared<Args>();
    command
        ->add_option("SCRIPT", args->script,
                     "the script: " + script::verb_names() + " lines (below); - reads it from standard input")
        ->required();
    command
        ->add_option("-o", args->dir,
                     "the folder for the pictures, replaced whole when the run ends: a new or empty folder, or one "
                     "an earlier run wrote")
        ->type_name("DIR")
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                return text == "-" ? "a run writes a folder of pictures; standard output (-) cannot take it" : "";
            },
            ""));
    command->add_flag("-q,--quiet", args->quiet, "no progress lines (errors are still shown)");
    command
        ->add_option("--animation", args->animation,
                     "also write an animated GIF of every frame, 18 a second, every loaded gauge side by side at twice "
                     "its size, written as the frames come; - is standard output, and the summary then goes to "
                     "standard error")
        ->type_name("OUT.gif");
    add_host_args(*command, args->host);
    add_json_flag(*command, args->json, "each picture and the script line it came from, the steps done, warnings");
    command->callback([&context, args] {
        // These two conflicts involve a pair of options, so no check on a single option can catch
        // them. They are tested first, before the script is read or the output folder touched.
        if (args->animation == "-" && args->script == "-")
            throw UsageError("the script and the animation cannot both be standard input and output (-)");
        if (args->animation == "-" && args->json)
            throw UsageError("--json and --animation - both want standard output; write the animation to a file");
        // The animation is standard output: nothing else goes there.
        std::ostream& summary = args->animation == "-" ? context.err : context.out;
        try {
            // The script is checked as a whole before the run starts, so a mistake in its last
            // line is found before any frame is made.
            const script::ScriptFile s = script::check_file(args->script);
            // Progress in large writes; line by line only to a person at a terminal.
            BufferedOutput progress(context.err, context.err_is_terminal);
            // A stream with badbit set drops everything written to it, so --quiet needs no test at
            // each progress line. Errors do not pass through this stream and are still shown.
            if (args->quiet) progress.setstate(std::ios::badbit);
            script::RunResult r;
            {
                const StopOnSignal stop;  // Ctrl-C ends the run after its step, with the frames done
                // The output stream is passed for an animation of -, which is written as the
                // frames come; that is why the summary was steered to the error stream above.
                r = script::run(s, args->dir, progress, {args->host.options(), args->animation, &context.out});
            }
            // Empties the buffered progress before the summary, which may go to the same terminal
            // or even to the same stream.
            progress.flush();
            if (args->json) {
                // Safe from mixing with the GIF, since --json together with an animation on
                // standard output was refused at the start.
                context.out << json_view::dump(run_summary(s, r));
            } else {
                summary << "wrote " << r.frames << " frame" << (r.frames == 1 ? "" : "s");
                if (!r.sheet.empty()) summary << " and " << r.sheet.string();
                // An animation of - has no file name to report, so the summary leaves it out.
                if (!r.animation.empty() && r.animation != "-") summary << " and " << r.animation.string();
                summary << "\n";
            }
            // A stopped run still gets its summary first; the flush keeps it ahead of the line on
            // the error stream. The exit code is 128 plus the signal number, so SIGTERM (15) gives
            // 143.
            if (r.stopped_by) {
                context.out.flush();
                context.err << "gauge-rig: run stopped by " << signal_name(r.stopped_by) << " after " << r.steps_done
                            << " of " << s.steps << " steps; " << script::where_frames_went(r) << "\n";
                context.exit_code = 128 + r.stopped_by;
            }
        } catch (const script::ScriptError& e) {
            // A script error that counts as wrong usage is turned into the same exception as a bad
            // option, so the two are handled alike. The bare throw passes the others on unchanged,
            // with their own type and exit code.
            if (e.exit_code == kUsage) throw UsageError(e.what());
            throw;
        }
    });
}

}  // namespace rig::cli
