// A panel in words: each window, each gauge line with where and how large it
// is drawn, each finding. The panel command's text, its JSON (json_view.hpp),
// a script's progress and the live page all word a panel through these, so
// the same line reads the same everywhere.
#pragma once

#include <string>

#include "cockpit/panel.hpp"

namespace rig::cockpit::account {

// "[Window00] "Main panel" (line 4): background panel.bmp, 640 x 240, 8-bit palette;
// size_mm=640, position=7, visible=1, ident=MAIN_PANEL"
std::string window(const PanelWindow& w);

// "gauge00 korrin!korrin (line 9): korrin.gau, 350 x 109 at (10, 10), WIDTH 370 / design_width 370 = scale 1"
// or "gauge03 korin!korrin (line 12): not drawn (see the errors)".
std::string gauge(const PanelGauge& g);

// The scale of a placement, as the line's numbers give it: "WIDTH 370 / design_width 370 = scale 1",
// "no WIDTH: its own pixels", with ", HEIGHT 50" when the line sets the height.
std::string scale(const GaugeLine& line, const Placement& p);

// The whole account: the configuration and its gauges folder, every finding,
// each window with its gauges, then the counts.
std::string text(const Panel& panel);

}  // namespace rig::cockpit::account
