// The script language's verbs, one row each. The parser, the error that lists
// the verbs, `gauge-rig run --help` (and so the docs' table of lines, checked
// against it) and the session a live panel writes all walk this table: a new
// verb is a row in verbs.cpp and its run code beside it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rig::script {

struct Step;
class Player;
struct VerbRun;

struct Verb {
    std::string_view name;       // the word a line starts with
    std::string_view arguments;  // as the grammar writes them: "X Y [EVENT]"
    std::string_view help;       // what the line does, in a sentence
    // Fills `step` from the words after the verb; throws std::invalid_argument.
    void (*parse)(Step& step, std::span<const std::string> args);
    // Plays the step; returns what it did in words, for the progress line.
    std::string (*run)(Player& player, const Step& step);
    // The words after the verb that play the step again: what a session writes.
    std::string (*write)(const Step& step);

    // What the checks that span lines and the players ask of a step.
    enum class Path { None, Loads, Names };  // load: a module's path; use: a path loaded before
    Path path = Path::None;
    bool frames = false;   // plays `frames` frames (update, render)
    bool picture = false;  // writes a picture NAME, one name a script (render, picture)
    bool clicks = false;   // clicks the current gauge
};

// Every verb, in the order help lists them.
std::span<const Verb> verbs();
// The verb named `name`, or nullptr.
const Verb* find_verb(std::string_view name);
// The verb named `name`, which the rig itself writes (a session): there is one.
const Verb& verb(std::string_view name);
// "load, use, set, ..." for messages.
std::string verb_names();
// The grammar: one "NAME ARGUMENTS" line each, then its help, indented.
std::string grammar();
// The line that plays `step` again: its verb and write()'s words.
std::string line_of(const Step& step);

}  // namespace rig::script
