/*
 * Turns a region list in module memory into checked Region records and finds which of them a mouse
 * event hits. parse walks fixed-size records up to the end-of-list record, keeping a stack of the
 * open groups so that boxes can be moved from group-relative to absolute coordinates. The first
 * broken rule throws RegionError, and no partial list comes back. hit_test then works on the
 * returned vector alone, where list order decides between overlapping boxes.
 */
#include "regions/regions.hpp"

#include "common/text.hpp"

namespace rig::regions {

namespace L = layout;

namespace {
constexpr int kMaxRegions = 4096;
}  // namespace

std::vector<Region> parse(uint32_t list, const std::function<uint32_t(uint32_t)>& read_u32, uint32_t module_begin,
                          uint32_t module_end) {
    std::vector<Region> list_read;
    struct Open {
        int32_t x, y;
        bool trigger;
        int items;
    };
    std::vector<Open> open;  // enclosing groups
    auto fail = [&](int i, const std::string& why) {
        throw RegionError("mouse region list at " + hex(list) + ", record " + std::to_string(i) + ": " + why);
    };
    for (int i = 0;; ++i) {
        if (i >= kMaxRegions) fail(i, "no end of list within " + std::to_string(kMaxRegions) + " records");
        const uint32_t at = list + static_cast<uint32_t>(i) * L::kRegionSize;
        // The whole 44-byte record must fit: with module_end 0x2000 the last address accepted is
        // 0x1FD4.
        if (at < module_begin || at > module_end - L::kRegionSize) fail(i, "lies outside the module");
        Region r{};
        r.index = i;
        r.address = at;
        r.kind = read_u32(at + L::kRegionKind);
        const int32_t rx = static_cast<int32_t>(read_u32(at + L::kRegionX));
        const int32_t ry = static_cast<int32_t>(read_u32(at + L::kRegionY));
        r.width = static_cast<int32_t>(read_u32(at + L::kRegionWidth));
        r.height = static_cast<int32_t>(read_u32(at + L::kRegionHeight));
        r.cursor = static_cast<int32_t>(read_u32(at + L::kRegionCursor));
        r.help_id = read_u32(at + L::kRegionHelpId);
        r.mouse_mask = read_u32(at + L::kRegionMask);
        r.event_id = read_u32(at + L::kRegionEvent);
        r.action = read_u32(at + L::kRegionAction);
        const uint32_t zero = read_u32(at + L::kRegionZero);
        // The stored offsets are already absolute: with an outer group at x 10 and an inner one at
        // 5, the inner is kept as 15, and an item at 3 inside it lands at 18. The sums below are
        // done unsigned because signed overflow is undefined.
        const int32_t ox = open.empty() ? 0 : open.back().x, oy = open.empty() ? 0 : open.back().y;
        r.x = static_cast<int32_t>(static_cast<uint32_t>(ox) + static_cast<uint32_t>(rx));
        r.y = static_cast<int32_t>(static_cast<uint32_t>(oy) + static_cast<uint32_t>(ry));
        if (zero != 0) fail(i, "last word is not 0");
        if (r.width < 0 || r.height < 0) fail(i, "negative box size");
        // Wider than Region::clickable(): a mask alone already makes a group a trigger here, and
        // then it may hold no items.
        const bool trigger = r.mouse_mask != 0 || r.event_id != 0 || r.action != 0;
        if (r.event_id != 0 && r.action != 0) fail(i, "carries both an event and an action");
        if (r.action != 0 && (r.action < module_begin || r.action >= module_end))
            fail(i, "action lies outside the module");
        if (i == 0 && r.kind != L::kGroupBegin) fail(i, "the list must open with a group begin");
        switch (r.kind) {
            case L::kGroupBegin:
                if (!open.empty() && open.back().trigger) fail(i, "a clickable group cannot hold items");
                if (open.size() >= 2) fail(i, "groups nest more than two deep");
                if (!open.empty()) ++open.back().items;
                if (i > 0 && open.empty()) fail(i, "a second outer group");
                open.push_back({r.x, r.y, trigger, 0});
                break;
            case L::kActionRegion:
                if (open.empty()) fail(i, "an action region outside every group");
                if (open.back().trigger) fail(i, "a clickable group cannot hold items");
                if (r.event_id == 0 && r.action == 0) fail(i, "an action region without event or action");
                ++open.back().items;
                break;
            case L::kGroupEnd:
            case L::kEndOfList:
                // Tests rx and ry as read, because r.x and r.y already carry the group's offset
                // and would be nonzero inside a shifted group.
                if (rx || ry || r.width || r.height || r.help_id || r.mouse_mask || r.event_id || r.action ||
                    r.cursor != -1)
                    fail(i, "a group end or end of list holds only its kind and cursor -1");
                if (r.kind == L::kGroupEnd) {
                    if (open.empty()) fail(i, "a group end without a group");
                    open.pop_back();
                } else if (!open.empty()) {
                    fail(i, "end of list inside an open group");
                }
                break;
            default: fail(i, "unknown kind " + std::to_string(r.kind));
        }
        // Group begins and ends are kept too, so a record's index equals its position in the
        // vector.
        list_read.push_back(r);
        if (r.kind == L::kEndOfList) break;
    }
    return list_read;
}

std::optional<Region> hit_test(const std::vector<Region>& list, int x, int y, uint32_t event) {
    for (const Region& r : list) {
        if (!r.clickable() || !(r.mouse_mask & event)) continue;
        // In 64 bits a far edge cannot overflow. Edges are half open: a box at x 10 with width 5
        // holds 10 to 14, and a box of zero width holds nothing.
        const int64_t px = x, py = y;
        if (px >= r.x && px < int64_t{r.x} + r.width && py >= r.y && py < int64_t{r.y} + r.height) return r;
    }
    return std::nullopt;
}

}  // namespace rig::regions
