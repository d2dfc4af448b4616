/*
 * Holds the table of script verbs and the code its rows point to. A row pairs a parse function,
 * which checks a line's words and fills a Step, with a run function, which plays that Step on a
 * Player, and a write function, which turns it back into words. Some parse and write steps read
 * the row through Step::verb, so it must be set first. The run functions share the Player's
 * gauges, current index, panel and variable store, so what a step does depends on the steps played
 * before it.
 */
#include "script/verbs.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/text.hpp"
#include "host/account.hpp"
#include "cockpit/panel.hpp"
#include "host/layout.hpp"
#include "script/script.hpp"
#include "values/values.hpp"

namespace rig::script {

namespace {

using Args = std::span<const std::string>;

// A whole-number word of a line, named as the command line names the same option ("X: ...").
int64_t whole(const std::string& text, const char* what, const values::Range& range) {
    try {
        return values::whole(text, range);
    } catch (const values::ValueError& e) {
        throw std::invalid_argument(std::string(what) + ": " + e.what());
    }
}

int frame_count(const std::string& text, const char* what) {
    return static_cast<int>(whole(text, what, values::kFrameCount));
}

bool good_name(const std::string& name) {
    // The name becomes part of a file name, DIR/NAME.png, so a path separator must not pass: a.b-1
    // is accepted, while a/b, .a, -a and the empty name are refused.
    if (name.empty() || name[0] == '.' || name[0] == '-') return false;
    // isalnum() is undefined for negative values other than EOF, so where char is signed a byte
    // above 127 needs the cast first.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

// A variable as the simulator left it in `host` after a click's events: what every other gauge reads.
values::Setting changed_value(const Host& host, uint32_t token) {
    // is_word tells which half of the Setting counts: a packed word leaves value at 0.0, a number
    // leaves word at 0.
    return layout::is_packed_word_token(token) ? values::Setting{token, 0.0, true, host.get_word(token)}
                                               : values::Setting{token, host.get(token), false, 0};
}

// A setting as a line writes it: a packed word in hex, any other value as its shortest text.
std::string setting_text(const values::Setting& s) {
    return std::to_string(s.token) + "=" + (s.is_word ? hex(s.word, 4) : shortest(s.value));
}

// ---- parsing: the words after the verb ----

// The one PATH of a line; `what` says what it names, for the line that has none.
void one_path(Step& s, Args a, const char* what) {
    const std::string verb(s.verb->name);
    if (a.size() != 1) throw std::invalid_argument(a.empty() ? verb + " needs " + what : verb + " takes one PATH");
    s.path = a[0];
}

void parse_load(Step& s, Args a) { one_path(s, a, "a module PATH"); }
void parse_use(Step& s, Args a) { one_path(s, a, "the PATH of a loaded module"); }
void parse_panel(Step& s, Args a) { one_path(s, a, "the PATH of a panel configuration"); }

void parse_set(Step& s, Args a) {
    if (a.empty()) throw std::invalid_argument("set needs at least one TOKEN=VALUE");
    for (const std::string& w : a) s.settings.push_back(values::setting(w));
}

void parse_ramp(Step& s, Args a) {
    if (a.size() != 4) throw std::invalid_argument("ramp needs TOKEN FROM TO FRAMES, e.g. ramp 73 600 0 540");
    // Both ends are read as TOKEN=VALUE text, so a ramp takes tokens and values by the same rules
    // as set. The line "ramp 73 600 0 540" gives the settings 73=600 and 73=0, in that order, and
    // 540 frames.
    s.settings = {values::setting(a[0] + "=" + a[1]), values::setting(a[0] + "=" + a[2])};
    if (s.settings[0].is_word)
        throw std::invalid_argument("token " + a[0] +
                                    " holds a packed word, which does not move in a straight line; use set");
    s.frames = frame_count(a[3], "ramp's FRAMES");
}

void parse_click(Step& s, Args a) {
    if (a.size() < 2) throw std::invalid_argument("click needs X and Y");
    if (a.size() > 3)
        throw std::invalid_argument("click takes X Y [EVENT]; " + quote(a[3], '\'') + " is one word too many");
    s.x = static_cast<int>(whole(a[0], "X", values::kClickCoordinate));
    s.y = static_cast<int>(whole(a[1], "Y", values::kClickCoordinate));
    // Without a third word the event keeps the default a new Step carries.
    if (a.size() == 3) s.event = static_cast<uint32_t>(whole(a[2], "EVENT", values::kEventMask));
}

void parse_update(Step& s, Args a) {
    if (a.size() > 1) throw std::invalid_argument("update takes one COUNT of frames at most");
    if (a.size() == 1) s.frames = frame_count(a[0], "update's COUNT");
}

void parse_picture(Step& s, Args a) {
    const std::string verb(s.verb->name);
    if (a.empty()) throw std::invalid_argument(verb + " needs a NAME");
    s.name = a[0];
    if (!good_name(s.name))
        throw std::invalid_argument(verb + " name " + quote(s.name, '\'') +
                                    " must be letters, digits, '-', '_' or '.', not starting with '.' or '-'");
    if (s.name == kSheetName) throw std::invalid_argument(verb + " name '" + s.name + "' is the contact sheet's");
    // Options come in pairs, and ++i steps over the value, so the loop lands on the next option
    // name. A repeated option overwrites the earlier one: "a --scale 2 --scale 3" ends with scale
    // 3.
    for (size_t i = 1; i < a.size(); ++i) {
        const std::string& opt = a[i];
        if (opt != "--select" && opt != "--scale")
            throw std::invalid_argument(verb + " knows --select CODE and --scale N, not " + quote(opt, '\''));
        if (i + 1 >= a.size()) throw std::invalid_argument(opt + " needs a value");
        const std::string& value = a[++i];
        if (opt == "--select")
            s.select = static_cast<uint32_t>(whole(value, "--select", values::kSelectionCode));
        else
            s.scale = static_cast<int>(whole(value, "--scale", values::kScale));
    }
}

// ---- writing: the words after the verb that play the step again ----

std::string write_path(const Step& s) { return s.path; }

std::string write_set(const Step& s) {
    std::string text;
    for (const values::Setting& setting : s.settings) text += (text.empty() ? "" : " ") + setting_text(setting);
    return text;
}

std::string write_ramp(const Step& s) {
    // Undoes parse_ramp: both settings carry the same token, so it is written once, followed by
    // FROM, TO and the frame count.
    return std::to_string(s.settings[0].token) + " " + shortest(s.settings[0].value) + " " +
           shortest(s.settings[1].value) + " " + std::to_string(s.frames);
}

// The event is written even when it is the default, so the line stays the same click whatever
// default a later parse uses.
std::string write_click(const Step& s) { return std::to_string(s.x) + " " + std::to_string(s.y) + " " + hex(s.event, 8); }

// One frame gives no words, and line_of() then writes a bare "update", which parses back to one
// frame.
std::string write_update(const Step& s) { return s.frames == 1 ? std::string() : std::to_string(s.frames); }

std::string write_picture(const Step& s) {
    std::string text = s.name;
    // This tests whether a code was given, not its value, so a selection code of 0 is written too.
    // Scale 1 is left out below because it is the default.
    if (s.select) text += " --select " + hex(*s.select);
    if (s.scale != 1) text += " --scale " + std::to_string(s.scale);
    return text;
}

}  // namespace

// ---- running: what each verb does to the player's gauges and variables ----

struct VerbRun {
    // The fresh gauge gets every stored variable before it joins the list, and it starts as not
    // shown, so a later step installs it. If the load hook throws, the gauges already there and
    // the current one are untouched. Loading a path again replaces the gauge in its old slot,
    // which keeps the load order and the other gauges' indices.
    static std::string load(Player& p, const Step& s) {
        Player::Gauge g{s.path, p.hooks_.load(s.path), false};
        for (const auto& [token, setting] : p.store_) values::apply(*g.host, {setting});
        // The note is built before g is moved into the list, because the move leaves g.host empty.
        const std::string note = "gauge " + quote(g.host->gauge_name());
        const auto same =
            std::find_if(p.gauges_.begin(), p.gauges_.end(), [&](const Player::Gauge& o) { return o.path == s.path; });
        p.panel_current_ = false;
        if (same != p.gauges_.end()) {
            *same = std::move(g);
            p.current_ = static_cast<size_t>(same - p.gauges_.begin());
        } else {
            // push_back() may move the whole vector, so a Gauge pointer or reference taken
            // earlier, such as one from current(), must not be used after a load. current_ is an
            // index and stays valid.
            p.gauges_.push_back(std::move(g));
            p.current_ = p.gauges_.size() - 1;
        }
        return note;
    }

    static std::string use(Player& p, const Step& s) {
        // The panel is tried first, so it wins over a module loaded under the same path.
        if (p.panel_ && s.path == p.panel_path_) {
            p.panel_current_ = true;
            return "panel " + s.path;
        }
        p.panel_current_ = false;
        // Paths are compared as plain text, so a use line must spell the path exactly as its load
        // line did.
        const auto it =
            std::find_if(p.gauges_.begin(), p.gauges_.end(), [&](const Player::Gauge& o) { return o.path == s.path; });
        if (it == p.gauges_.end()) throw std::runtime_error("no module was loaded from " + s.path);
        p.current_ = static_cast<size_t>(it - p.gauges_.begin());
        return "gauge " + quote(it->host->gauge_name());
    }

    static std::string panel(Player& p, const Step& s) {
        if (!p.hooks_.panel) throw std::runtime_error("panels are not played here; load its modules one by one");
        std::vector<values::Setting> settings;
        // The panel's gauges start from the variables set so far, handed over in token order
        // because the store is a sorted map.
        for (const auto& [token, setting] : p.store_) settings.push_back(setting);
        p.panel_ = p.hooks_.panel(s.path, settings);
        p.panel_path_ = s.path;
        p.panel_current_ = true;
        const cockpit::Counts counts = p.panel_->counts();
        size_t drawn = 0;
        // has_value() adds 0 or 1, so a gauge without a placement counts in the total only: five
        // gauges with one unplaced, in one window, read "4 of 5 gauges drawn in 1 window".
        for (const cockpit::PanelGauge& g : p.panel_->gauges()) drawn += g.placement.has_value();
        const size_t windows = p.panel_->windows().size();
        std::string note = std::to_string(drawn) + " of " + std::to_string(p.panel_->gauges().size()) +
                           " gauges drawn in " + std::to_string(windows) + " window" + (windows == 1 ? "" : "s") +
                           "; " + counts.text();
        // Errors in the configuration only warn, and the panel still plays. The warning goes to
        // the hook at once and is also added to warnings_ for a progress note, with "; " between
        // several.
        if (counts.errors) {
            const std::string warning = s.path + " has errors (gauge-rig panel " + s.path + " lists them)";
            p.warnings_ += (p.warnings_.empty() ? "warning: " : "; warning: ") + warning;
            if (p.hooks_.warning) p.hooks_.warning(warning);
        }
        // Clicks and pictures go to window kPanelWindow, index 0, so a panel without windows has
        // nothing to play on and fails the step.
        if (windows == 0) throw std::runtime_error(s.path + " has no [WindowNN] section to play on");
        return note;
    }

    static std::string set(Player& p, const Step& s) {
        for (const values::Setting& setting : s.settings) {
            // A ramp still running on this token is dropped, or its remaining frames would move
            // the variable away from the value set here.
            p.ramps_.erase(setting.token);
            p.set(setting);
            p.unchecked_.insert(setting.token);
        }
        return {};
    }

    static std::string ramp(Player& p, const Step& s) {
        // FROM takes effect at once, before any frame. The entry stored below only records the
        // ramp, for 600 to 0 over 540 frames {600, 0, 540, 0}, the last number being the frames
        // done. It replaces a ramp already running on the same token.
        p.set(s.settings[0]);
        p.unchecked_.insert(s.settings[0].token);
        p.ramps_[s.settings[0].token] = {s.settings[0].value, s.settings[1].value, s.frames, 0};
        return {};
    }

    static std::string click(Player& p, const Step& s) {
        if (p.panel_current()) {
            p.check_unread();  // a value set just before the click is weighed too
            const cockpit::PanelClick click = p.panel_->click(Player::kPanelWindow, s.x, s.y, s.event);
            // The simulator's variables changed: every gauge sees them, the panel's already do.
            if (click.gauge) {
                const Host& host = *p.panel_->gauges()[*click.gauge].host;
                // Only events that changed a variable are passed on. The value is read from the
                // host after the whole click, so two events on one token both pass on its final
                // value. The clicked host is the exception given to set(), as it holds the value
                // already.
                for (const account::EventAccount& e : click.click.events)
                    if (e.outcome.changed) p.set(changed_value(host, e.outcome.token), &host);
            }
            return click.text(p.panel_->windows());
        }
        Player::Gauge& g = p.current_gauge();
        // All of this may run module code, so it goes through in_gauge(), which puts the module's
        // path in front of a fault. The order matters: the gauge is installed and updated once
        // before the click reaches it.
        const account::ClickAccount click = Player::in_gauge(g.path, [&] {
            p.shown_and_updated(g);
            p.check_unread();  // a value set just before the click is weighed too
            return account::click(*g.host, s.x, s.y, s.event);
        });
        // The simulator's variables changed: every gauge sees them.
        for (const account::EventAccount& e : click.events)
            if (e.outcome.changed) p.set(changed_value(*g.host, e.outcome.token), g.host.get());
        return click.text();
    }

    static std::string update(Player& p, const Step& s) {
        // The first frame plays without asking. If a stop is asked for during the third of 10
        // frames, the test at i = 3 returns "stopped after 3 of 10 frames"; this is a normal
        // return, and the frames played keep their effect.
        for (int i = 0; i < s.frames; ++i) {
            // A long update ends between two frames when asked to stop.
            if (i > 0 && p.stop_asked())
                return "stopped after " + std::to_string(i) + " of " + std::to_string(s.frames) + " frames";
            p.next_frame();
        }
        return {};
    }

    static std::string render(Player& p, const Step& s) { return p.frame(s); }

    static std::string picture(Player& p, const Step& s) {
        if (p.panel_current()) return p.window_picture(s);
        Player::Gauge& g = p.current_gauge();
        // No frame is played here, so ramps and the other gauges stay where they are; only a gauge
        // never updated gets its first update, to have something to draw.
        Player::in_gauge(g.path, [&] { p.shown_and_updated(g); });
        return p.hooks_.picture ? p.hooks_.picture(s, *g.host) : std::string();
    }
};

namespace {

using P = Verb::Path;

// The verbs, in the order help lists them.
const Verb kVerbs[] = {
    {"load", "PATH",
     "a module; the path is relative to the current directory. Gauges loaded before stay loaded; the new one is "
     "the current gauge",
     parse_load, VerbRun::load, write_path, P::Loads},
    {"use", "PATH", "makes a gauge (or the panel) loaded earlier the current one again", parse_use, VerbRun::use,
     write_path, P::Names},
    {"panel", "CONFIG",
     "a panel: every gauge its configuration places, in one state with the gauges loaded; it becomes current, so "
     "clicks are in its first window's pixels and go to the gauge under them, and render and picture write that "
     "window. `use CONFIG` makes it current again",
     parse_panel, VerbRun::panel, write_path, P::Loads},
    {"set", "TOKEN=VALUE ...", "variables, as many TOKEN=VALUE as the line holds", parse_set, VerbRun::set, write_set},
    {"ramp", "TOKEN FROM TO FRAMES",
     "TOKEN is FROM now and moves in a straight line to TO over the next FRAMES frames", parse_ramp, VerbRun::ramp,
     write_ramp},
    {"click", "X Y [EVENT]", "a click on the current gauge (or panel window); EVENT defaults to 0x20000000",
     parse_click,
     VerbRun::click, write_click, P::None, false, false, true},
    {"update", "[N]", "N frames (default 1): one update of every loaded gauge each", parse_update, VerbRun::update,
     write_update, P::None, true},
    {"render", "NAME [--select CODE] [--scale N]", "one frame, then the current gauge's picture to DIR/NAME.png",
     parse_picture, VerbRun::render, write_picture, P::None, true, true},
    {"picture", "NAME [--select CODE] [--scale N]", "the current gauge's picture as its latest update left it",
     parse_picture, VerbRun::picture, write_picture, P::None, false, true},
};

}  // namespace

std::span<const Verb> verbs() { return kVerbs; }

// The match is exact, including case. The pointer leads into a static table, so two steps have the
// same verb exactly when their pointers are equal, which Session::update() relies on.
const Verb* find_verb(std::string_view name) {
    for (const Verb& v : kVerbs)
        if (v.name == name) return &v;
    return nullptr;
}

const Verb& verb(std::string_view name) {
    if (const Verb* v = find_verb(name)) return *v;
    // For names fixed in the code, where a miss is a programming error. For a name that may be
    // unknown, use find_verb() and test for null.
    throw std::logic_error("no script verb " + std::string(name));
}

std::string verb_names() {
    std::string names;
    for (const Verb& v : kVerbs) names += (names.empty() ? "" : ", ") + std::string(v.name);
    return names;
}

std::string grammar() {
    std::string text;
    for (const Verb& v : kVerbs)
        text += "  " + std::string(v.name) + (v.arguments.empty() ? "" : " ") + std::string(v.arguments) + "\n      " +
                std::string(v.help) + "\n";
    return text;
}

std::string line_of(const Step& step) {
    // The separating blank is added only when there are words: an update step of 5 frames gives
    // "update 5", one of a single frame "update".
    const std::string words = step.verb->write(step);
    return std::string(step.verb->name) + (words.empty() ? "" : " " + words);
}

}  // namespace rig::script
