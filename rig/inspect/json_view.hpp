// The host's view of a module as JSON, for `--json` on inspect, frame and click
// and for anything else that wants it machine-readable. The shape is described
// in docs/rig.md ("Machine-readable output"). Addresses and words are numbers,
// each address with its offset into the image beside it; colours are "#rrggbb";
// a 64-bit float that JSON cannot hold (NaN, infinities) is a string
// ("nan", "inf", "-inf").
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "host/account.hpp"
#include "host/host.hpp"

namespace rig::json_view {

using json = nlohmann::ordered_json;  // keys in the order written

// A 64-bit float as a JSON number, or its name when it is not finite.
json number(double v);

// Elements in tree order with what the latest update left in them.
json elements(const Host& host);
// Every host service call the module made, in order: {"service", "args", "args_rva"}
// (each address argument's offset into the image; null for a number or an address outside it).
json calls(const Host& host);
// The standalone variable records the routines handed to the host, with their values now.
json standalone_variables(Host& host);
// The registered mouse-region list.
json regions(const Host& host);
json region(const Region& r, const Host& host);
// What one click did: region, action, each event with what the simulator did with it.
json click(const account::ClickAccount& click, const Host& host);
// Facts of the PE file: sections, exports, imports, relocations, bitmaps, version.
json image(const Host& host);
// The module's records as the host reads them: linkage, import table, gauge header.
json records(Host& host);

// Text for output: UTF-8, indented; bytes that are not UTF-8 (a module's text
// is the host's 8-bit code page) become U+FFFD.
std::string dump(const json& j);

// The gauge's name into j["gauge"]; one the host cannot read (an address
// outside the module, no end) is null there, and j["gauge_name_problem"]
// says why, so that every command still gives a whole document.
void put_gauge_name(json& j, const Host& host);
// The same name for a line of text: the name quoted, or "unreadable (why)".
std::string gauge_name_text(const Host& host);

}  // namespace rig::json_view
