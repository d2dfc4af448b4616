// The painted bitmaps, read from the modules' resources as a user installs
// them, checked as whole pictures: the plain ones against their description
// drawn here shape by shape, the autopilot panel and its lamp pictures against
// reference pictures in data/bitmaps (reviewed by eye) and against the facts
// their description fixes. Any changed pixel fails.
#include <cairo.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "gauge_fixture.hpp"
#include "render/render.hpp"

namespace rig::testing {
namespace {

struct Box {
    int x, y, w, h;
};

// A picture as 0xRRGGBB words, row by row from the top.
struct Pixels {
    int width = 0, height = 0;
    std::vector<uint32_t> rgb;
    Pixels() = default;
    Pixels(int w, int h, uint32_t fill) : width(w), height(h), rgb(static_cast<size_t>(w) * h, fill) {}
    uint32_t at(int x, int y) const { return rgb.at(static_cast<size_t>(y) * width + x); }
    Pixels& paint(Box b, uint32_t colour) {
        for (int y = b.y; y < b.y + b.h; ++y)
            for (int x = b.x; x < b.x + b.w; ++x) rgb.at(static_cast<size_t>(y) * width + x) = colour;
        return *this;
    }
};

std::string colour(uint32_t rgb) {
    std::ostringstream s;
    s << "(" << (rgb >> 16) << ", " << ((rgb >> 8) & 0xFF) << ", " << (rgb & 0xFF) << ")";
    return s.str();
}

// The bitmap resource as the host would draw it: palette entries looked up.
Pixels from_module(const std::string& module, uint32_t id) {
    const PeImage image = PeImage::load_file(module_path(module));
    const auto bitmap = image.bitmap(id);
    if (!bitmap) throw std::runtime_error(module + " has no bitmap " + std::to_string(id));
    if (bitmap->bit_count != 8 || bitmap->compression != 0 || bitmap->height <= 0 || bitmap->palette.size() != 256)
        throw std::runtime_error(module + " bitmap " + std::to_string(id) +
                                 " is not 8-bit, uncompressed, bottom-up with 256 palette entries");
    Pixels p(bitmap->width, bitmap->height, 0);
    for (size_t i = 0; i < p.rgb.size(); ++i) p.rgb[i] = bitmap->palette.at(bitmap->pixels.at(i)) & 0xFFFFFF;
    return p;
}

Pixels from_png(const std::string& name) {
    const std::string path = std::string(TEST_DATA_DIR) + "/bitmaps/" + name;
    if (!std::filesystem::exists(path)) throw std::runtime_error("missing reference picture " + path);
    const render::Picture picture(cairo_image_surface_create_from_png(path.c_str()));
    Pixels p(picture.width(), picture.height(), 0);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) p.rgb[static_cast<size_t>(y) * p.width + x] = picture.argb(x, y) & 0xFFFFFF;
    return p;
}

// Every pixel the same; on a difference, how many and the first few.
void expect_same_picture(const Pixels& actual, const Pixels& expected) {
    ASSERT_EQ(actual.width, expected.width);
    ASSERT_EQ(actual.height, expected.height);
    int differ = 0;
    std::ostringstream first;
    for (int y = 0; y < actual.height; ++y)
        for (int x = 0; x < actual.width; ++x)
            if (actual.at(x, y) != expected.at(x, y) && ++differ <= 5)
                first << "\n  (" << x << ", " << y << ") is " << colour(actual.at(x, y)) << ", expected "
                      << colour(expected.at(x, y));
    EXPECT_EQ(differ, 0) << differ << " pixels differ:" << first.str();
}

// ---- the pictures the description fixes pixel by pixel -------------------------

constexpr uint32_t kBlack = 0x000000;

// A 5 x 5 ring of the glideslope scale at columns 1 to 5: 3-pixel top and
// bottom rows, single-pixel sides on the three middle rows.
void ring(Pixels& p, int top, uint32_t c) {
    p.paint({2, top, 3, 1}, c).paint({2, top + 4, 3, 1}, c).paint({1, top + 1, 1, 3}, c).paint({5, top + 1, 1, 3}, c);
}

Pixels glideslope_scale() {
    constexpr uint32_t kOffWhite = 0xFFFBF0;  // 255, 251, 240
    Pixels p(7, 50, kBlack);
    for (int top : {0, 12, 33, 45}) ring(p, top, kOffWhite);
    return p.paint({1, 24, 5, 2}, kOffWhite);  // the centre bar, rows 24 and 25
}

Pixels glideslope_pointer() {
    constexpr uint32_t kMagenta = 0xFF00FF;
    Pixels p(5, 10, kBlack);
    return p.paint({0, 2, 5, 1}, kMagenta)
        .paint({0, 7, 5, 1}, kMagenta)
        .paint({0, 2, 1, 6}, kMagenta)
        .paint({4, 2, 1, 6}, kMagenta);  // a hollow rectangle over columns 0 to 4, rows 2 to 7
}

struct Expected {
    const char* module;
    uint32_t id;
    Pixels (*picture)();
};
const Expected kDescribed[] = {
    {"tesmar", 4096, [] { return Pixels(120, 40, kBlack); }},
    {"pavlet", 4096, [] { return Pixels(100, 30, 0x948B83); }},  // greyish brown 148, 139, 131
    {"ombrel", 4096, [] { return Pixels(7, 50, kBlack); }},
    {"ombrel", 8192, glideslope_scale},
    {"ombrel", 8193, glideslope_pointer},
    {"korrin", 1000, [] { return from_png("korrin_1000.png"); }},
    {"korrin", 2000, [] { return from_png("korrin_2000.png"); }},
    {"korrin", 2003, [] { return from_png("korrin_2003.png"); }},
    {"korrin", 2006, [] { return from_png("korrin_2006.png"); }},
    {"korrin", 2009, [] { return from_png("korrin_2009.png"); }},
    {"korrin", 2012, [] { return from_png("korrin_2012.png"); }},
    {"korrin", 2018, [] { return from_png("korrin_2018.png"); }},
    {"korrin", 2021, [] { return from_png("korrin_2021.png"); }},
};

TEST(PaintedBitmaps, EveryBitmapIsPixelForPixelThePictureItShows) {
    for (const Expected& e : kDescribed) {
        SCOPED_TRACE(std::string(e.module) + " bitmap " + std::to_string(e.id));
        expect_same_picture(from_module(e.module, e.id), e.picture());
    }
}

// ---- the autopilot panel: what its description fixes -------------------------------

constexpr uint32_t kPlate = 0x373737, kBand = 0x2F2F2F, kRimSide = 0x838383, kRimTop = 0x636363;
constexpr uint32_t kCaption = 0xEBEBEB, kKeyFace = 0x171717, kApFace = 0x000F27, kTan = 0xE3BF8F;
constexpr uint32_t kLitFace = 0x181818, kLitApFace = 0x000F28, kWhite = 0xFFFFFF, kRail = 0xC8C8C8;

// Colours of a box: every pixel is one of these, and each of them is there.
struct Area {
    const char* what;
    Box box;
    std::vector<uint32_t> colours;
};
// Where one colour lies within a box: exactly over `extent`.
struct Mark {
    const char* what;
    Box within;
    uint32_t colour;
    Box extent;
};

void expect_area(const Pixels& p, const Area& a) {
    std::set<uint32_t> seen;
    for (int y = a.box.y; y < a.box.y + a.box.h; ++y)
        for (int x = a.box.x; x < a.box.x + a.box.w; ++x) {
            const uint32_t c = p.at(x, y);
            if (std::find(a.colours.begin(), a.colours.end(), c) == a.colours.end()) {
                ADD_FAILURE() << a.what << ": (" << x << ", " << y << ") is " << colour(c);
                return;
            }
            seen.insert(c);
        }
    EXPECT_EQ(seen.size(), a.colours.size()) << a.what << ": a colour is missing";
}

void expect_mark(const Pixels& p, const Mark& m) {
    int x0 = p.width, y0 = p.height, x1 = -1, y1 = -1;
    for (int y = m.within.y; y < m.within.y + m.within.h; ++y)
        for (int x = m.within.x; x < m.within.x + m.within.w; ++x)
            if (p.at(x, y) == m.colour)
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    EXPECT_EQ((std::vector<int>{x0, y0, x1 - x0 + 1, y1 - y0 + 1}),
              (std::vector<int>{m.extent.x, m.extent.y, m.extent.w, m.extent.h}))
        << m.what << " (x, y, width, height)";
}

// The 26 x 14 faces of the thirteen keys: a lamp key's face lies two columns
// right of and three rows below its lamp's position.
struct Key {
    const char* label;  // "-" a dash, "" blank
    int face_x, face_y;
    uint32_t face;
    int lamp_bitmap;  // 0: no lamp
};
const Key kKeys[] = {
    {"-", 53, 45, kKeyFace, 0},       {"-", 98, 45, kKeyFace, 0},      {"-", 141, 45, kKeyFace, 0},
    {"AP", 52, 69, kApFace, 2000},    {"APR", 98, 69, kKeyFace, 2009}, {"NAV", 140, 69, kKeyFace, 2006},
    {"HDG", 52, 94, kKeyFace, 2018},  {"BC", 98, 94, kKeyFace, 2021},  {"ALT", 140, 94, kKeyFace, 2003},
    {"IAS", 285, 21, kKeyFace, 2012}, {"-", 285, 45, kKeyFace, 0},     {"-", 285, 68, kKeyFace, 0},
    {"", 285, 91, kKeyFace, 0},
};

TEST(PaintedBitmaps, AutopilotPanelHasItsDescribedPlateCaptionsKeysWheelAndArrows) {
    const Pixels panel = from_module("korrin", 1000);
    ASSERT_EQ(panel.width, 350);
    ASSERT_EQ(panel.height, 122);
    const Area areas[] = {
        {"plate left of the keys", {24, 16, 24, 100}, {kPlate}},
        {"plate between the wheel and the arrows", {238, 16, 33, 100}, {kPlate}},
        {"plate below the keys", {40, 112, 150, 6}, {kPlate}},
        {"the darker band with its captions", {3, 3, 344, 11}, {kBand, kCaption}},
        {"black outer edge, left", {0, 6, 1, 110}, {kBlack}},
        {"black outer edge, right", {349, 6, 1, 110}, {kBlack}},
        {"black outer edge, top", {6, 0, 338, 1}, {kBlack}},
        {"black outer edge, bottom", {6, 121, 338, 1}, {kBlack}},
        {"grey rim, left side", {1, 8, 2, 108}, {kRimSide}},
        {"grey rim, right side", {347, 8, 2, 108}, {kRimSide}},
        {"grey rim along the top", {6, 1, 338, 2}, {kRimTop}},
        {"left rail of the wheel", {201, 32, 1, 69}, {kRail}},
        {"right rail of the wheel", {234, 32, 1, 69}, {kRail}},
    };
    for (const Area& a : areas) expect_area(panel, a);
    for (const Key& k : kKeys) {
        const std::string what = std::string("face of the key '") + k.label + "'";
        const Box face{k.face_x, k.face_y, 26, 14};
        if (*k.label)
            expect_area(panel, {what.c_str(), face, {k.face, kTan}});
        else
            expect_area(panel, {what.c_str(), face, {k.face}});
    }
    const Mark marks[] = {
        {"COURSE", {3, 3, 110, 11}, kCaption, {53, 5, 39, 7}},
        {"HEADING", {110, 3, 100, 11}, kCaption, {118, 5, 42, 7}},
        {"UP", {203, 15, 30, 16}, kWhite, {210, 19, 15, 9}},
        {"DN", {203, 101, 30, 20}, kWhite, {210, 102, 15, 9}},
        {"IAS row, left arrow", {262, 15, 18, 22}, kWhite, {274, 22, 6, 11}},
        {"IAS row, right arrow", {310, 15, 15, 22}, kWhite, {313, 22, 6, 11}},
        {"bottom row, left arrow", {262, 88, 18, 22}, kWhite, {274, 92, 6, 11}},
        {"bottom row, right arrow", {310, 88, 15, 22}, kWhite, {313, 92, 6, 11}},
        {"dash of the top-left key", {53, 45, 26, 14}, kTan, {58, 51, 16, 1}},
    };
    for (const Mark& m : marks) expect_mark(panel, m);
    // Labels are capitals 7 pixels tall.
    for (const Key& k : kKeys)
        if (k.lamp_bitmap) {
            int top = 99, bottom = -1;
            for (int y = k.face_y; y < k.face_y + 14; ++y)
                for (int x = k.face_x; x < k.face_x + 26; ++x)
                    if (panel.at(x, y) == kTan) top = std::min(top, y), bottom = std::max(bottom, y);
            EXPECT_EQ(bottom - top + 1, 7) << k.label;
        }
}

// Drawn at its lamp's position, a lamp picture is the painted key lit: the
// same pixels, with the face one step lighter and the tan label white.
TEST(PaintedBitmaps, EachLampPictureIsItsPaintedKeyLit) {
    const Pixels panel = from_module("korrin", 1000);
    for (const Key& k : kKeys) {
        if (!k.lamp_bitmap) continue;
        SCOPED_TRACE(k.label);
        const Pixels lamp = from_module("korrin", static_cast<uint32_t>(k.lamp_bitmap));
        ASSERT_EQ(lamp.width, 29);
        ASSERT_EQ(lamp.height, 17);
        const uint32_t lit_face = k.face == kApFace ? kLitApFace : kLitFace;
        expect_area(lamp, {"lit face", {2, 3, 26, 14}, {lit_face, kWhite}});
        const int lamp_x = k.face_x - 2, lamp_y = k.face_y - 3;
        Pixels plate_lit(29, 17, 0);
        for (int y = 0; y < 17; ++y)
            for (int x = 0; x < 29; ++x) {
                const uint32_t c = panel.at(lamp_x + x, lamp_y + y);
                plate_lit.rgb[static_cast<size_t>(y) * 29 + x] = c == kTan ? kWhite : c == k.face ? lit_face : c;
            }
        expect_same_picture(lamp, plate_lit);
    }
}

}  // namespace
}  // namespace rig::testing
