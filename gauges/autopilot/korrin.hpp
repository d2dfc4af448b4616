// korrin, the autopilot panel: what its two halves share. korrin.cpp holds the
// gauge header, the element tree and its callbacks; controls.cpp holds the
// mouse-region list and the action routines behind the panel's keys.
#pragma once

#include "gauge_records.hpp"

namespace korrin {

extern gauge::GaugeHeader gauge_header;

// Token 103 (autopilot engaged) as the routines refresh it: after the element
// update, so actions see the value of the last update.
extern gauge::VarRecord ap_state_var;

// 50 records: the outer group, fifteen control groups, the closing records.
extern gauge::MouseRegion regions[];

}  // namespace korrin
