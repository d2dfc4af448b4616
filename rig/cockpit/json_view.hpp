// A panel as JSON, for `panel --json`, scripts and the live page: the same
// facts and the same words as the text account (cockpit/account.hpp).
#pragma once

#include "cockpit/panel.hpp"
#include "inspect/json_view.hpp"

namespace rig::cockpit::json_view {

using json = rig::json_view::json;

// {"check", "severity", "file", "line", "column", "message", "text"}
json finding(const Finding& f);
// Each window with its background, kept keys, and gauges; every finding; the counts.
json account(const Panel& panel);
// A click on a window: the window pixel, and the gauge's click account when a gauge took it.
json click(const PanelClick& click, const Panel& panel);

}  // namespace rig::cockpit::json_view
