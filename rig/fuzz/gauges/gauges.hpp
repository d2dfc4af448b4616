// The gauges whose rules the value fuzzer knows: one file each in this folder,
// one row here, each naming its gauge by its folder in the gauge list. A gauge without a row is still driven, under the host's own
// checks only.
#pragma once

#include "fuzz/driver.hpp"
#include "gauge_manifest.hpp"

namespace rig::fuzz {

extern const GaugeRules kAutopilotRules, kComRules, kRadaltRules, kGlideslopeRules;

inline const GaugeRules* const kGaugeRules[] = {&kAutopilotRules, &kComRules, &kRadaltRules, &kGlideslopeRules};

}  // namespace rig::fuzz
