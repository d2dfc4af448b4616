// Bitmaps of the autopilot panel: the plate (1000) and the seven lit keys that
// the lamps draw over it (2000 to 2021).
//
// A key is painted by one routine for the plate and for the lamp pictures.
// Its top-left corner is the lamp position; the 29 x 17 a lamp covers holds a
// light upper and left bevel, a dark right edge and the 26 x 14 face two
// columns in and three rows down. The dark lower edge is the row just below,
// on the plate only, so a lamp never hides it and a lit key keeps it.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "canvas.hpp"
#include "fonts.hpp"
#include "gauge_bitmaps.hpp"
#include "panel_layout.hpp"

namespace painter {

namespace {

using namespace korrin_layout;

constexpr Rgb kPlate{55, 55, 55};
constexpr Rgb kEdge = kBlack;
constexpr Rgb kRimSide{131, 131, 131};
constexpr Rgb kRimTop{99, 99, 99};
constexpr Rgb kBand{47, 47, 47};
constexpr Rgb kCaption{235, 235, 235};

constexpr Rgb kKeyFace{23, 23, 23};
constexpr Rgb kApFace{0, 15, 39};
constexpr Rgb kLitFace{24, 24, 24};
constexpr Rgb kLitApFace{0, 15, 40};
constexpr Rgb kTan{227, 191, 143};
constexpr Rgb kBevelOuter{196, 196, 196};
constexpr Rgb kBevelInner{150, 150, 150};
constexpr Rgb kBevelFoot{104, 104, 104};
constexpr Rgb kKeyShadow{18, 18, 18};

constexpr Rgb kRail{200, 200, 200};
constexpr Rgb kRailShade{150, 150, 150};
constexpr Rgb kSlot{12, 12, 20};
constexpr Rgb kDrum{12, 22, 54};  // at the middle; darker towards the ends

// Face of a key relative to its corner.
constexpr int kFaceDx = 2, kFaceDy = 3, kFaceWidth = 26, kFaceHeight = 14;
constexpr int kLabelDy = kFaceDy + 3;  // 7-pixel capitals on face rows 3 to 9
constexpr int kMidDy = kLabelDy + 3;   // the row through the middle of a label

enum class Mark { Label, Dash, Blank };

struct KeyLook {
    Rgb face;
    Rgb ink;
};

// One key with its corner at (x, y); see the top of the file.
void paint_key(Canvas& c, int x, int y, KeyLook look, Mark mark, std::string_view label = {}) {
    const int right = x + kLampWidth - 1, foot = y + kLampHeight;
    c.hline(x, right - 1, y, kBevelOuter);
    c.vline(x, y, foot - 1, kBevelOuter);
    c.hline(x + 1, right - 1, y + 1, kBevelInner);
    c.vline(x + 1, y + 1, foot - 1, kBevelInner);
    c.hline(x + 2, right - 1, y + 2, kBevelFoot);
    c.vline(right, y, foot, kKeyShadow);
    c.hline(x, right, foot, kKeyShadow);
    c.fill_rect(x + kFaceDx, y + kFaceDy, kFaceWidth, kFaceHeight, look.face);

    const int face_x = x + kFaceDx;
    switch (mark) {
        case Mark::Label: {
            const int w = text_width(label, caps7());
            draw_text(c, face_x + (kFaceWidth - w) / 2, y + kLabelDy, label, look.ink, caps7());
            break;
        }
        case Mark::Dash: c.hline(face_x + 5, face_x + 20, y + kMidDy, look.ink); break;
        case Mark::Blank: break;
    }
}

// The keys that carry a lamp, with their labels; the lamp pictures show them lit.
struct LampKey {
    LampPlace place;
    std::string_view label;
    bool navy;
};
constexpr LampKey kLampKeys[] = {
    {kApLamp, "AP", true},    {kHdgLamp, "HDG", false}, {kAprLamp, "APR", false}, {kBcLamp, "BC", false},
    {kNavLamp, "NAV", false}, {kAltLamp, "ALT", false}, {kIasLamp, "IAS", false},
};

KeyLook plate_look(const LampKey& k) { return {k.navy ? kApFace : kKeyFace, kTan}; }
KeyLook lit_look(const LampKey& k) { return {k.navy ? kLitApFace : kLitFace, kWhite}; }

// Corners cut in two steps of two pixels.
int corner_inset(int y) {
    const int from_edge = std::min(y, kPanelHeight - 1 - y);
    return from_edge < 2 ? 4 : from_edge < 4 ? 2 : 0;
}
bool on_plate(int x, int y) {
    if (x < 0 || y < 0 || x >= kPanelWidth || y >= kPanelHeight) return false;
    const int inset = corner_inset(y);
    return x >= inset && x < kPanelWidth - inset;
}

// Plate, black outer edge, grey rim along the sides and the top, dark band.
void paint_plate(Canvas& c) {
    for (int y = 0; y < kPanelHeight; ++y)
        for (int x = 0; x < kPanelWidth; ++x) {
            if (!on_plate(x, y)) continue;  // stays black
            const bool edge = !on_plate(x - 1, y) || !on_plate(x + 1, y) || !on_plate(x, y - 1) || !on_plate(x, y + 1);
            if (edge) continue;
            // The side rims run down to the lower corners; the bottom has no rim.
            const int inset = corner_inset(y);
            const bool side = (x - inset <= 2 || kPanelWidth - 1 - inset - x <= 2) && y < kPanelHeight - 4;
            const bool step = y > 0 && inset < corner_inset(y - 1);  // a corner step's riser
            if (y <= 2 && !(side && step))
                c.set(x, y, kRimTop);
            else if (side)
                c.set(x, y, kRimSide);
            else
                c.set(x, y, kPlate);
        }
    c.fill_rect(3, 3, kPanelWidth - 6, 11, kBand);  // y 3 to 13
    draw_text(c, 53, 5, "COURSE", kCaption, caps7());
    draw_text(c, 118, 5, "HEADING", kCaption, caps7());
}

// A round slotted screw head in a 19 x 20 box, lit from the upper left.
void paint_screw(Canvas& c, int x, int y, double slot_angle) {
    constexpr int w = 19, h = 20;
    c.fill_ellipse(x, y, w, h, Rgb{28, 28, 28});
    const double cx = x + w / 2.0, cy = y + h / 2.0, rx = w / 2.0 - 1, ry = h / 2.0 - 1;
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i) {
            const double u = (i + 0.5 - cx) / rx, v = (j + 0.5 - cy) / ry;
            if (u * u + v * v > 1.0) continue;
            const double light = 0.5 - 0.35 * (u + v) / 1.4142;  // 0.15 lower right to 0.85 upper left
            const int level = static_cast<int>(light * 6);       // a few steps of grey
            const uint8_t g = static_cast<uint8_t>(80 + level * 22);
            c.set(i, j, Rgb{g, g, g});
        }
    // The slot: a line two pixels thick across the head, doubled sideways
    // when it runs mostly up and down, downwards otherwise.
    const double dx = std::cos(slot_angle), dy = std::sin(slot_angle);
    const bool steep = std::abs(dy) > std::abs(dx);
    constexpr Rgb kSlotDark{30, 30, 30};
    for (double t = -(rx - 1.5); t <= rx - 1.5; t += 0.25) {
        const int px = static_cast<int>(std::floor(cx + t * dx)), py = static_cast<int>(std::floor(cy + t * dy));
        c.set(px, py, kSlotDark);
        c.set(px + (steep ? 1 : 0), py + (steep ? 0 : 1), kSlotDark);
    }
}

// The UP/DN wheel: a slot between two rails, a drum with ridges seen on a
// cylinder (closer together towards its ends), the captions above and below.
void paint_wheel(Canvas& c) {
    constexpr int left = 201, right = 235, top = 32, bottom = 100;
    c.fill_rect(left, top, right - left + 1, bottom - top + 1, kSlot);
    c.vline(left, top, bottom, kRail);
    c.vline(left + 1, top, bottom, kRailShade);
    c.vline(right - 1, top, bottom, kRail);
    c.vline(right, top, bottom, kRailShade);
    const int drum_left = left + 3, drum_right = right - 3, drum_top = top + 1, drum_bottom = bottom - 1;
    const int middle = (drum_top + drum_bottom) / 2;  // the drum has an odd number of rows
    const double radius = (drum_bottom - drum_top + 1) / 2.0;
    for (int row = drum_top; row <= drum_bottom; ++row) {
        // Darker towards the ends, where the drum turns away.
        const double s = (row - middle) / radius;
        const double shade = 0.6 + 0.4 * std::floor(std::sqrt(std::max(0.0, 1.0 - s * s)) * 4.0) / 4.0;
        const auto dim = [shade](uint8_t v) { return static_cast<uint8_t>(std::lround(v * shade)); };
        c.hline(drum_left, drum_right, row, Rgb{dim(kDrum.r), dim(kDrum.g), dim(kDrum.b)});
    }
    constexpr double kPi = 3.14159265358979;
    for (int k = 0; k <= 6; ++k) {
        const int offset = static_cast<int>(std::lround((radius - 1.5) * std::sin(k * 13.0 * kPi / 180.0)));
        c.hline(drum_left + 1, drum_right - 1, middle - offset, kWhite);
        c.hline(drum_left + 1, drum_right - 1, middle + offset, kWhite);
    }
    draw_text(c, 210, 19, "UP", kWhite, serif9());
    draw_text(c, 210, 102, "DN", kWhite, serif9());
}

enum class Sign { None, Minus, Plus };

// A white arrowhead six columns wide and eleven rows tall around row `mid`,
// pointing left from x_tip or right to x_tip, with an optional black sign.
void paint_arrow(Canvas& c, int x_tip, int mid, bool points_left, Sign sign) {
    for (int i = 0; i < 6; ++i) {
        const int x = points_left ? x_tip + i : x_tip - i;
        c.vline(x, mid - i, mid + i, kWhite);
    }
    const int sx = points_left ? x_tip + 3 : x_tip - 3;  // two columns in from the base
    if (sign != Sign::None) c.hline(sx - 1, sx + 1, mid, kBlack);
    if (sign == Sign::Plus) c.vline(sx, mid - 1, mid + 1, kBlack);
}

// A key of the right column between its two arrows.
void paint_arrow_row(Canvas& c, int key_y, Sign left, Sign right) {
    const int mid = key_y + kMidDy;
    paint_arrow(c, 274, mid, true, left);
    paint_arrow(c, 318, mid, false, right);
}

Canvas paint_panel() {
    Canvas c(kPanelWidth, kPanelHeight);
    paint_plate(c);

    paint_screw(c, 3, 18, 0.5);
    paint_screw(c, 3, 88, -0.9);
    paint_screw(c, 328, 18, 1.2);
    paint_screw(c, 328, 88, 0.1);

    // Keys without a lamp, placed by their faces.
    const KeyLook plain{kKeyFace, kTan};
    auto key_at_face = [&](int face_x, int face_y, Mark mark) {
        paint_key(c, face_x - kFaceDx, face_y - kFaceDy, plain, mark);
    };
    for (int face_x : {53, 98, 141}) key_at_face(face_x, 45, Mark::Dash);
    key_at_face(285, 45, Mark::Dash);
    key_at_face(285, 68, Mark::Dash);
    key_at_face(285, 91, Mark::Blank);

    // Keys with a lamp, placed by their lamps.
    for (const LampKey& k : kLampKeys) paint_key(c, k.place.x, k.place.y, plate_look(k), Mark::Label, k.label);

    paint_arrow_row(c, kIasLamp.y, Sign::Minus, Sign::Plus);
    paint_arrow_row(c, 45 - kFaceDy, Sign::None, Sign::None);
    paint_arrow_row(c, 68 - kFaceDy, Sign::None, Sign::None);
    paint_arrow_row(c, 91 - kFaceDy, Sign::Minus, Sign::Plus);

    paint_wheel(c);
    return c;
}

}  // namespace

void paint_autopilot(const PutBitmap& put) {
    put(kPanelBitmap, paint_panel());
    for (const LampKey& k : kLampKeys) {
        Canvas lamp(kLampWidth, kLampHeight);
        paint_key(lamp, 0, 0, lit_look(k), Mark::Label, k.label);  // the plate keeps the lower edge
        put(k.place.bitmap, lamp);
    }
}

}  // namespace painter
