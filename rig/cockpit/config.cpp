/*
 * Turns panel configuration text into a Config, recording faults as findings and reading on.
 * read_config loads a file and hands its text to parse_config, which feeds Reader one line at a
 * time. Reader remembers the current section, gathers windows and titles in maps keyed by number,
 * and sends each KEY=VALUE line to title or window_key, which passes gauge lines to gauge. finish
 * joins titles to windows and checks the gauge numbers, because both depend on lines that may come
 * later. It moves the result out, so it is called once, after the last line.
 */
#include "cockpit/config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "common/files.hpp"
#include "common/text.hpp"
#include "values/values.hpp"

namespace rig::cockpit {

namespace {

constexpr std::string_view kBlanks = " \t";

// Covers ASCII only and ignores the locale; other bytes must match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// [b, e) of `s` without the blanks around it.
std::pair<size_t, size_t> trimmed(std::string_view s, size_t b, size_t e) {
    while (b < e && kBlanks.find(s[b]) != std::string_view::npos) ++b;
    while (e > b && kBlanks.find(s[e - 1]) != std::string_view::npos) --e;
    return {b, e};
}

// "window12" with prefix "window": 12; nullopt for anything else.
std::optional<int> numbered(std::string_view name, std::string_view prefix) {
    // At most six digits are taken, so the largest number is 999999 and the sum below cannot
    // overflow. Leading zeros do not count: "window0" and "Window00" are both 0.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 6 || !same_name(name.substr(0, prefix.size()), prefix))
        return std::nullopt;
    int n = 0;
    for (char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Pads to two digits but does not cut: 3 gives "gauge03", 123 gives "gauge123".
std::string two_digits(std::string_view prefix, int n) { return std::string(prefix) + printf_string("%02d", n); }

// Holds the state carried from line to line. Indexes into the raw line are kept throughout, since
// findings need columns and trimmed copies would lose them.
class Reader {
public:
    explicit Reader(const std::string& file) { config_.file = file; }

    // Handles one line without its line ending; number counts from 1.
    void line(std::string_view raw, int number) {
        line_ = number;
        // A comment runs from "//" or ";" to the end of the line.
        size_t end = raw.size();
        // Whichever comment mark comes first ends the line, even in the middle of a value. The raw
        // line itself is not shortened, so later searches must compare what they find with e.
        if (const size_t slashes = raw.find("//"); slashes != std::string_view::npos) end = slashes;
        if (const size_t semicolon = raw.find(';'); semicolon != std::string_view::npos) end = std::min(end, semicolon);
        const auto [b, e] = trimmed(raw, 0, end);
        if (b == e) return;
        raw_ = raw;
        if (raw[b] == '[') return heading(b, e);
        const size_t eq = raw.find('=', b);
        // An "=" at or beyond e stands in the comment and does not count.
        if (eq == std::string_view::npos || eq >= e)
            return syntax(b, "expected KEY=VALUE or a [SECTION] heading, not " + quote(raw.substr(b, e - b)));
        const auto [kb, ke] = trimmed(raw, b, eq);
        const auto [vb, ve] = trimmed(raw, eq + 1, e);
        if (kb == ke) return syntax(b, "the key before \"=\" is missing");
        Entry entry{std::string(raw.substr(kb, ke - kb)), std::string(raw.substr(vb, ve - vb)), at(kb), at(vb)};
        // The shape of the line has been checked by now, so a malformed line is reported in any
        // section, even one the rig does not use.
        switch (section_) {
            case Section::None: return syntax(b, "a line before the first [SECTION] heading");
            case Section::Titles: return title(std::move(entry));
            case Section::Window: return window_key(std::move(entry), vb);
            case Section::Other: return;  // its heading's note covers it
        }
    }

    Config finish() {
        // The map hands out the windows in order of number, whatever their order in the file.
        for (auto& [number, window] : windows_) {
            if (auto t = titles_.find(number); t != titles_.end()) {
                window.title = t->second;
                titles_.erase(t);
            }
            // Must run before the move below, which empties the window.
            numbers_in(window);
            config_.windows.push_back(std::move(window));
        }
        // Titles that found their window were erased above, so the rest belong to no section.
        for (const auto& [number, entry] : titles_)
            find("not-used", entry.at,
                 "the title of window " + std::to_string(number) + " is kept, but there is no [" +
                     two_digits("Window", number) + "] section");
        return std::move(config_);
    }

private:
    enum class Section { None, Titles, Window, Other };

    // Indexes count from 0, columns from 1.
    Position at(size_t index) const { return {line_, static_cast<int>(index) + 1}; }

    void find(std::string_view check, Position where, std::string reason) {
        config_.findings.push_back({&check_named(check), config_.file, where, std::move(reason)});
    }
    void syntax(size_t index, std::string reason) { find("syntax", at(index), std::move(reason)); }

    void heading(size_t b, size_t e) {
        // Set before any check, so that the lines below a malformed heading are passed over and
        // not credited to the section before it.
        section_ = Section::Other;
        const size_t close = raw_.find(']', b);
        // As with "=", a bracket inside the comment does not close the heading. The finding points
        // at e, just past the text, where the bracket was expected.
        if (close == std::string_view::npos || close >= e)
            return syntax(e, "the heading " + quote(raw_.substr(b, e - b)) + " has no closing \"]\"");
        if (close + 1 != e)
            return syntax(close + 1, "nothing may follow a heading's \"]\" but a comment, not " +
                                         quote(raw_.substr(close + 1, e - close - 1)));
        const auto [nb, ne] = trimmed(raw_, b + 1, close);
        const std::string_view name = raw_.substr(nb, ne - nb);
        if (same_name(name, "Window Titles")) {
            section_ = Section::Titles;
        } else if (const auto number = numbered(name, "window")) {
            section_ = Section::Window;
            window_number_ = *number;
            // A repeated number finds the window already there, and the lines that follow are
            // added to it; its section name and position stay those of the first heading.
            auto [it, fresh] = windows_.try_emplace(*number);
            if (fresh) {
                it->second.number = *number;
                it->second.section = std::string(name);
                it->second.at = at(b);
            } else {
                find("number-twice", at(b),
                     "[" + std::string(name) + "] is used twice: the section at line " +
                         std::to_string(it->second.at.line) + " has the same number; its lines are read as one");
            }
        } else {
            find("not-used", at(b), "the section [" + std::string(name) + "] is kept but not used by the rig");
        }
    }

    void title(Entry entry) {
        const auto number = numbered(entry.key, "window");
        if (!number) {
            find("not-used", entry.at, "the key " + quote(entry.key) + " of [Window Titles] is kept but not used");
            return;
        }
        // The first title stands; a later one is reported and dropped.
        if (auto it = titles_.find(*number); it != titles_.end()) {
            find("number-twice", entry.at,
                 quote(entry.key) + " is used twice in [Window Titles]: line " + std::to_string(it->second.at.line) +
                     " has it too, and its title is the one kept");
            return;
        }
        titles_.emplace(*number, std::move(entry));
    }

    // value_index is where the value starts in raw_, so that gauge can give a column for each
    // field. The heading has already made the window, so at() finds it.
    void window_key(Entry entry, size_t value_index) {
        Window& w = windows_.at(window_number_);
        if (const auto number = numbered(entry.key, "gauge")) return gauge(w, *number, std::move(entry), value_index);
        // Pairs each key with the Window member that keeps it, so one loop handles them all. A new
        // kept key needs a row here.
        static constexpr std::pair<std::string_view, std::optional<Entry> Window::*> kKept[] = {
            {"file", &Window::file},         {"size_mm", &Window::size_mm}, {"position", &Window::position},
            {"visible", &Window::visible},   {"ident", &Window::ident},
        };
        for (const auto& [name, member] : kKept) {
            if (!same_name(entry.key, name)) continue;
            std::optional<Entry>& slot = w.*member;
            // The first value wins; a repeat goes to not_used, so it is still kept.
            if (slot) {
                find("not-used", entry.at,
                     "a second " + quote(entry.key) + " in [" + w.section + "] is kept but not used: line " +
                         std::to_string(slot->at.line) + " gives it first");
                w.not_used.push_back(std::move(entry));
            } else {
                slot = std::move(entry);
            }
            return;
        }
        find("not-used", entry.at, "the key " + quote(entry.key) + " of [" + w.section + "] is kept but not used by the rig");
        w.not_used.push_back(std::move(entry));
    }

    // One field of a gauge line: [b, e) trimmed in raw_.
    struct Field {
        size_t b, e;
        std::string_view text;
    };

    // Parses one gauge line. A syntax fault returns before the push at the end, so such a line is
    // reported but does not join w.gauges.
    void gauge(Window& w, int number, Entry entry, size_t value_index) {
        GaugeLine g;
        g.number = number;
        g.key = entry.key;
        g.at = entry.at;
        g.text = entry.value;
        const size_t value_end = value_index + entry.value.size();
        std::vector<Field> fields;
        // Splits at commas, keeping indexes into raw_. In "gauge00=korrin!korrin, 10, 12" the
        // value runs from 8 to 29, and the trimmed fields are [8, 21), [23, 25) and [27, 29).
        // Commas beyond value_end belong to a comment. A comma at the very end gives one more,
        // empty field, reported below as missing.
        for (size_t b = value_index;;) {
            const size_t comma = raw_.find(',', b);
            const size_t e = comma == std::string_view::npos || comma > value_end ? value_end : comma;
            const auto [fb, fe] = trimmed(raw_, b, e);
            fields.push_back({fb, fe, raw_.substr(fb, fe - fb)});
            if (e == value_end) break;
            b = e + 1;
        }
        constexpr std::string_view kForm = "a gauge line is FILE!GAUGE, X, Y[, WIDTH[, HEIGHT]]";
        static constexpr const char* kNames[] = {"FILE!GAUGE", "X", "Y", "WIDTH", "HEIGHT"};
        // Empty fields are looked for first, so that "korrin,,12" is told its X is missing and not
        // that it has too few values.
        for (size_t i = 0; i < fields.size() && i < 5; ++i)
            if (fields[i].text.empty())
                return syntax(fields[i].b, std::string(kForm) + "; its " + kNames[i] + " is missing");
        // The fields present are all filled here, so their count is the index of the first missing
        // name.
        if (fields.size() < 3)
            return syntax(value_end, std::string(kForm) + "; its " + kNames[fields.size()] + " is missing");
        if (fields.size() > 5)
            return syntax(fields[5].b, std::string(kForm) + "; " + quote(fields[5].text) + " is one field too many");

        const Field& file = fields[0];
        const size_t bang = file.text.find('!');
        // Blanks around "!" are dropped on both sides, as they are around commas.
        const auto [mb, me] = trimmed(raw_, file.b, bang == std::string_view::npos ? file.e : file.b + bang);
        if (mb == me) return syntax(file.b, "the module's name before \"!\" is missing");
        g.module = std::string(raw_.substr(mb, me - mb));
        g.module_at = at(mb);
        if (bang != std::string_view::npos) {
            const auto [gb, ge] = trimmed(raw_, file.b + bang + 1, file.e);
            if (gb == ge) return syntax(file.b + bang, "the gauge's name after \"!\" is missing");
            g.gauge = std::string(raw_.substr(gb, ge - gb));
            g.gauge_at = at(gb);
        }
        int* const targets[] = {&g.x, &g.y};
        Position* const places[] = {&g.x_at, &g.y_at, &g.width_at, &g.height_at};
        // At most five fields remain, so i - 1 stays within the four places.
        for (size_t i = 1; i < fields.size(); ++i) {
            // The range carries the field's name, so the ValueError text can be used as the
            // finding's reason.
            const values::Range range{kNames[i], values::kPanelCoordinate.low, values::kPanelCoordinate.high};
            int v = 0;
            try {
                v = static_cast<int>(values::whole(fields[i].text, range));
            } catch (const values::ValueError& e) {
                return syntax(fields[i].b, e.what());
            }
            *places[i - 1] = at(fields[i].b);
            if (i <= 2) *targets[i - 1] = v;
            else (i == 3 ? g.width : g.height) = v;
        }
        // Unlike a syntax fault, this one does not drop the line: it is pushed with the size as
        // written.
        for (const auto& [size, where, name] :
             {std::tuple{g.width, g.width_at, "WIDTH"}, std::tuple{g.height, g.height_at, "HEIGHT"}})
            if (size && *size <= 0)
                find("size", where,
                     std::string(name) + " " + std::to_string(*size) +
                         " leaves nothing to draw: a gauge's size is 1 or more panel units");
        w.gauges.push_back(std::move(g));
    }

    // Each gauge number once, none skipped from 0 to the highest.
    void numbers_in(const Window& w) {
        // Sorted by number, so gaps show in one pass. The pointers lead into w.gauges, which must
        // not change while they are in use.
        std::map<int, const GaugeLine*> first;
        for (const GaugeLine& g : w.gauges) {
            auto [it, fresh] = first.try_emplace(g.number, &g);
            if (!fresh)
                find("number-twice", g.at,
                     quote(g.key) + " is used twice in [" + w.section + "]: line " + std::to_string(it->second->at.line) +
                         " has the same number, and the simulator takes one line for a key");
        }
        int expected = 0;
        for (const auto& [number, g] : first) {
            // With gauges 0, 1 and 4, expected is 2 when 4 comes up, and the finding says "gauge02
            // to gauge03 are skipped". It is placed at the line after the gap, since the missing
            // ones have no line.
            if (number > expected)
                find("number-skipped", g->at,
                     (number - expected == 1 ? two_digits("gauge", expected) + " is"
                                             : two_digits("gauge", expected) + " to " + two_digits("gauge", number - 1) +
                                                   " are") +
                         " skipped in [" + w.section + "] before " + quote(g->key));
            expected = number + 1;
        }
    }

    Config config_;
    int line_ = 0;
    // A view of the line being read, valid only while line() runs; heading and gauge take their
    // text from it.
    std::string_view raw_;
    Section section_ = Section::None;
    int window_number_ = 0;
    std::map<int, Window> windows_;
    // Kept apart from the windows because a title may come before or after its section.
    std::map<int, Entry> titles_;
};

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string GaugeLine::name() const {
    return two_digits("gauge", number) + " " + module + (gauge ? "!" + *gauge : "");
}

std::string Window::picture_name() const { return two_digits("window", number) + ".png"; }

std::string Window::name() const { return "[" + section + "]" + (title ? " " + quote(title->value) : ""); }

size_t Config::gauge_count() const {
    size_t n = 0;
    for (const Window& w : windows) n += w.gauges.size();
    return n;
}

Config parse_config(std::string_view text, const std::string& file) {
    // Notepad may put a byte order mark first.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    Reader reader(file);
    int number = 0;
    // A final line without a newline is still read, and a newline at the very end does not add an
    // empty line.
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        reader.line(line, ++number);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return reader.finish();
}

Config read_config(const std::string& path) {
    std::error_code ec;
    // On some systems a folder opens as a stream and fails only when read, so it is ruled out
    // first to give a clear reason.
    if (std::filesystem::is_directory(path, ec))
        throw FileError("cannot read the panel configuration " + path + ": it is a folder");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileError("cannot read the panel configuration " + path + ": " + std::strerror(errno));
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) throw FileError("cannot read the panel configuration " + path + ": " + std::strerror(errno));
    return parse_config(text, path);
}

}  // namespace rig::cockpit
