// The rendered picture, checked at telling pixels of every gauge.
#include <cmath>
#include <set>
#include <utility>

#include "gauge_fixture.hpp"
#include "render/render.hpp"

namespace rig {
namespace {

using render::Picture;

// One input for a gauge. Words travel as doubles too, which hold every 32-bit integer exactly, so
// one table row type serves both kinds of token.
struct Value {
    uint32_t token;
    double value;
};

// Each call loads its own host, so no input or gauge state carries over from one picture to the
// next.
Picture frame(const std::string& module, std::initializer_list<Value> values, render::Options options = {}) {
    auto host = testing::load(module);
    for (const Value& v : values) {
        // Packed-word tokens need the integer setter: 0x2345 arrives here as 9029.0 and the cast
        // turns it back into 0x2345. A negative or over-large value for such a token would make
        // the cast undefined.
        if (layout::is_packed_word_token(v.token))
            host->set_word(v.token, static_cast<uint32_t>(v.value));
        else
            host->set(v.token, v.value);
    }
    // Must follow the setters, so that the first frame is already computed from these inputs.
    host->first_frame();
    return render::draw(*host, options);
}

struct Box {
    int x, y, w, h;
};

// The box is half-open: {2, 2, 99, 29} covers columns 2 to 100 and rows 2 to 30. An undrawn pixel
// reads as -1 and so matches no colour, not even black.
int count(const Picture& p, Box b, int64_t rgb) {
    int n = 0;
    for (int y = b.y; y < b.y + b.h; ++y)
        for (int x = b.x; x < b.x + b.w; ++x) n += p.rgb(x, y) == rgb;
    return n;
}

// Smallest box holding every pixel of the colour.
Box extent(const Picture& p, int64_t rgb) {
    // Starting inside out lets the first match set all four edges. With no match the size comes
    // out negative: a 7 x 50 picture gives {7, 50, -7, -50}.
    int x0 = p.width(), y0 = p.height(), x1 = -1, y1 = -1;
    for (int y = 0; y < p.height(); ++y)
        for (int x = 0; x < p.width(); ++x)
            if (p.rgb(x, y) == rgb) {
                x0 = std::min(x0, x), x1 = std::max(x1, x);
                y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

constexpr int64_t kBlack = 0x000000, kWhite = 0xFFFFFF, kTan = 0xE3BF8F, kMagenta = 0xFF00FF, kYellow = 0xFFFF00,
                  kRed = 0xFF0000, kBlue = 0x0000FF;

// ---- autopilot panel ---------------------------------------------------------

struct Lamp {
    const char* name;
    uint32_t token;
    int x, y;  // the lamp picture, 29 x 17
};
constexpr Lamp kLamps[] = {{"AP", 103, 50, 66},   {"HDG", 106, 50, 91},  {"APR", 112, 96, 66}, {"BC", 113, 96, 91},
                           {"NAV", 105, 138, 66}, {"ALT", 108, 138, 91}, {"IAS", 115, 283, 18}};

// One dark picture serves all lamps, while each lit picture sets a single token, so a lamp wired
// to the wrong token shows up at its own key.
TEST(RenderKorrin, ALitLampShowsItsKeyWithAWhiteLabelAndADarkOneTheTanLabel) {
    const Picture dark = frame("korrin", {});
    for (const Lamp& lamp : kLamps) {
        SCOPED_TRACE(lamp.name);
        const Picture lit = frame("korrin", {{lamp.token, 1.0}});
        const Box key{lamp.x, lamp.y, 29, 17};
        EXPECT_GT(count(lit, key, kWhite), 8);
        EXPECT_EQ(count(lit, key, kTan), 0);
        EXPECT_GT(count(dark, key, kTan), 8);
        EXPECT_EQ(count(dark, key, kWhite), 0);
    }
}

TEST(RenderKorrin, ReadoutsAreLightGreyOnBlackAndTheZeroSizeLabelsDrawNothing) {
    const Picture p = frame("korrin", {{45, 45.0}, {107, 269.0}});
    for (Box box : {Box{47, 15, 50, 18}, Box{115, 15, 50, 18}}) {
        EXPECT_GT(count(p, box, 0xEBEBEB), 10);
        // The two counts must fill all 900 pixels, which rules out a third colour, blended letter
        // edges and undrawn gaps.
        EXPECT_EQ(count(p, box, kBlack) + count(p, box, 0xEBEBEB), box.w * box.h);
    }
    // The labels' text colour is their own grey, which appears nowhere.
    EXPECT_EQ(count(p, {0, 0, p.width(), p.height()}, 0x535353), 0);
}

// ---- readouts: text colour in the box, centred ----------------------------------

struct Readout {
    const char* name;
    const char* module;
    // The list does not own its array. The arrays live as long as the braced table that
    // initialises them, so a Readout copied out of that scope would dangle.
    std::initializer_list<Value> values;
    Box box;  // the part of the text box inside the picture
    int64_t text;
};

TEST(RenderReadouts, TextInItsColourCentredInABlackBox) {
    // Token 73 is not fed in feet: 700.0 is the input for the case above 2000 ft, and 50.0 the one
    // below 250 ft.
    const Readout cases[] = {
        {"frequency", "tesmar", {{23, 0x2345}}, {0, 0, 120, 37}, kWhite},
        {"height below 250 ft", "pavlet", {{73, 50.0}}, {2, 2, 99, 29}, kRed},
        {"height above 250 ft", "pavlet", {{73, 300.0}}, {2, 2, 99, 29}, kBlue},
        {"OFF above 2000 ft", "pavlet", {{73, 700.0}}, {2, 2, 99, 29}, kBlue},
    };
    for (const Readout& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture p = frame(c.module, c.values);
        const int text = count(p, c.box, c.text);
        EXPECT_GT(text, 40);
        EXPECT_EQ(text + count(p, c.box, kBlack), c.box.w * c.box.h);
        // Centred up and down: as much room above the ink as below, within the font's descent.
        const Box ink = extent(p, c.text);
        // Either margin turns negative if the ink leaves the box. The allowed difference is 9 rows
        // for the 37-row box and 7 for the 29-row ones.
        const int above = ink.y - c.box.y, below = c.box.y + c.box.h - (ink.y + ink.h);
        EXPECT_GE(above, 2);
        EXPECT_GE(below, 2);
        EXPECT_LE(std::abs(above - below), c.box.h / 4);
    }
}

TEST(RenderTesmar, FrequencyIsCentredAcrossItsBox) {
    const Box ink = extent(frame("tesmar", {{23, 0x2345}}), kWhite);
    // Dividing by 2.0 keeps the half pixel of an odd width; 60 is the middle of the 120-pixel box.
    EXPECT_NEAR(ink.x + ink.w / 2.0, 60.0, 3.0);
}

TEST(RenderTesmar, ASelectionCodeDrawsItsRangeInTheHighlightColour) {
    const Picture none = frame("tesmar", {{23, 0x2345}});
    const Picture before_point = frame("tesmar", {{23, 0x2345}}, {.select = 4});
    const Picture after_point = frame("tesmar", {{23, 0x2345}}, {.select = 5});
    const Picture other = frame("tesmar", {{23, 0x2345}}, {.select = 6});
    const Box all{0, 0, 120, 40};
    EXPECT_EQ(count(none, all, kYellow), 0);
    EXPECT_EQ(count(other, all, kYellow), 0);
    const Box yellow4 = extent(before_point, kYellow), white4 = extent(before_point, kWhite);
    const Box yellow5 = extent(after_point, kYellow), white5 = extent(after_point, kWhite);
    // x + w is the first column past the ink, so the strict comparison demands at least one empty
    // column between the two colours.
    EXPECT_LT(yellow4.x + yellow4.w, white4.x);  // "123" yellow, ".45" white
    EXPECT_LT(white5.x + white5.w, yellow5.x);   // "123." white, "45" yellow
    // The same characters, only recoloured.
    EXPECT_EQ(count(before_point, all, kYellow) + count(before_point, all, kWhite), count(none, all, kWhite));
}

// ---- glideslope ----------------------------------------------------------------------

std::pair<int, int> magenta_rows(const Picture& p) {
    const Box b = extent(p, kMagenta);
    // Both rows are inclusive, hence the -1: a top of 23 and a height of 6 give 23 and 28.
    return {b.y, b.y + b.h - 1};
}

TEST(RenderOmbrel, PointerMovesDownByRoundedNineteenNinetySixthsPerUnit) {
    EXPECT_EQ(magenta_rows(frame("ombrel", {{41, 0.0}, {44, 1.0}})), std::make_pair(23, 28));
    // Both inputs tell rounding from truncation: 40 gives 7.92, so 8 and not 7, and -13 gives
    // -2.57, so -3 and not -2. The pointer then covers rows 31 to 36 and 20 to 25.
    for (double v : {40.0, -13.0}) {
        SCOPED_TRACE(v);
        const int shift = static_cast<int>(std::lround(v * 19.0 / 96.0));  // 8, -3
        EXPECT_EQ(magenta_rows(frame("ombrel", {{41, v}, {44, 1.0}})), std::make_pair(23 + shift, 28 + shift));
    }
}

TEST(RenderOmbrel, PointerShowsTheScaleThroughItsBlackField) {
    // Centred, the pointer's hollow frame holds the scale's centre bar (rows 24 and 25).
    const Picture p = frame("ombrel", {{41, 0.0}, {44, 1.0}});
    EXPECT_EQ(p.rgb(3, 24), 0xFFFBF0);
    EXPECT_EQ(p.rgb(3, 25), 0xFFFBF0);
    EXPECT_EQ(p.rgb(1, 23), kMagenta);
}

TEST(RenderOmbrel, TheCoverHidesEverythingUnlessTokenFortyFourIsExactlyOne) {
    // 0.5 and 2.0 rule out a threshold or a plain non-zero test.
    for (double signal : {0.0, 0.5, 2.0, -1.0}) {
        SCOPED_TRACE(signal);
        const Picture p = frame("ombrel", {{41, 0.0}, {44, signal}});
        EXPECT_EQ(count(p, {0, 0, 7, 50}, kBlack), 7 * 50);
    }
    // The counterpart with the cover open: without it, a gauge that drew nothing but black would
    // pass.
    const Picture open = frame("ombrel", {{41, 0.0}, {44, 1.0}});
    EXPECT_GT(count(open, {0, 0, 7, 50}, 0xFFFBF0), 20);
}

// ---- picture size and scaling ----------------------------------------------------------

TEST(RenderPicture, CanvasReachesTheBackgroundsFarCornerAndScalesPixelForPixel) {
    const Picture radalt = frame("pavlet", {{73, 50.0}});
    EXPECT_EQ(radalt.width(), 101);  // background 100 x 30 at (1, 1)
    EXPECT_EQ(radalt.height(), 31);
    EXPECT_EQ(radalt.rgb(0, 0), -1);  // nothing drawn left of and above the background
    EXPECT_EQ(radalt.rgb(1, 1), 0x948B83);

    const Picture one = frame("ombrel", {{41, 0.0}, {44, 1.0}});
    const Picture three = frame("ombrel", {{41, 0.0}, {44, 1.0}}, {.scale = 3});
    // Fatal checks, because the loop below reads pixels up to these sizes.
    ASSERT_EQ(three.width(), 21);
    ASSERT_EQ(three.height(), 150);
    // Integer division maps each 3 x 3 block to one source pixel, so (20, 149) is compared with
    // (6, 49). Comparing argb includes alpha, so transparency must scale as well.
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 21; ++x) ASSERT_EQ(three.argb(x, y), one.argb(x / 3, y / 3)) << x << ", " << y;
}

// The bit is mask 0x2: 0x7 and 0x40000006 contain it, while 0x4001 has only bit 0 in its low
// digit.
TEST(RenderRules, BlackIsSeeThroughOnlyWhereImageFlagBitOneIsSet) {
    EXPECT_TRUE(render::black_is_see_through(0x7));         // the glideslope pointer
    EXPECT_TRUE(render::black_is_see_through(0x40000006));  // the scale, flagged
    EXPECT_FALSE(render::black_is_see_through(0x0));        // the glideslope cover
    EXPECT_FALSE(render::black_is_see_through(0x4001));
    EXPECT_EQ(render::font_family("MS Serif"), "Liberation Serif");
    EXPECT_EQ(render::font_family("Courier New"), "Liberation Mono");
    EXPECT_EQ(render::slider_offset(-40 * 19.0 / 96.0), -8);
    // An exact half goes away from zero; rounding to even would give 2.
    EXPECT_EQ(render::slider_offset(2.5), 3);
    // NaN has no position, so the result is empty rather than some arbitrary offset.
    EXPECT_EQ(render::slider_offset(std::nan("")), std::nullopt);
}

// A long run keeps only the pictures SheetRoom takes; the sheet made of those
// must hold exactly what the sheet of every frame holds.
TEST(ContactSheet, ARunKeepsEveryFrameTheSheetShows) {
    struct Run {
        const char* name;
        std::vector<std::pair<int, std::pair<int, int>>> groups;  // count, (width, height)
    };
    const Run runs[] = {
        {"a few gauges, all on the sheet", {{5, {100, 100}}}},
        {"past the largest sheet at scale 1", {{700, {800, 1}}}},
        {"narrow frames, then wide ones that shrink the scale", {{300, {60, 1}}, {660, {800, 1}}}},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        std::vector<Picture> pictures;
        for (const auto& [count, size] : run.groups)
            for (int i = 0; i < count; ++i) pictures.emplace_back(size.first, size.second);
        std::vector<render::Frame> frames;
        // Frames point into the pictures vector, so it must be complete first; growing it
        // afterwards could move the pictures and leave the pointers dangling.
        for (size_t i = 0; i < pictures.size(); ++i) frames.push_back({"f" + std::to_string(i), &pictures[i]});

        render::SheetRoom room;
        // Stops at the first refusal, so the kept frames are an unbroken run from the start, as in
        // a run that drops everything after that point.
        size_t taken = 0;
        while (taken < frames.size() && room.take(frames[taken])) ++taken;
        size_t shown_all = 0, shown_kept = 0;
        render::contact_sheet(frames, &shown_all);
        render::contact_sheet(std::span(frames).first(taken), &shown_kept);
        EXPECT_EQ(shown_kept, shown_all);
        // The room may accept more frames than the sheet ends up showing, but never fewer.
        EXPECT_GE(taken, shown_all);
        // Applies only when the sheet leaves frames out; with five small frames all shown, taking
        // every one is correct.
        if (shown_all < frames.size()) EXPECT_LT(taken, frames.size()) << "the run would keep every picture";
    }
}

}  // namespace
}  // namespace rig
