// Where the autopilot panel's lamps sit on its plate. Shared by the gauge's
// element records and by the painter, so that every lamp picture, drawn at its
// element's position, lies exactly over the key painted on the plate.
// Plain numbers only: included by the 32-bit module and by the native painter.
#pragma once

namespace korrin_layout {

inline constexpr int kPanelWidth = 350;
inline constexpr int kPanelHeight = 122;
inline constexpr int kPanelBitmap = 1000;

inline constexpr int kLampWidth = 29;
inline constexpr int kLampHeight = 17;

struct LampPlace {
    int bitmap;
    int x, y;
};

inline constexpr LampPlace kApLamp{2000, 50, 66};
inline constexpr LampPlace kHdgLamp{2018, 50, 91};
inline constexpr LampPlace kAprLamp{2009, 96, 66};
inline constexpr LampPlace kBcLamp{2021, 96, 91};
inline constexpr LampPlace kNavLamp{2006, 138, 66};
inline constexpr LampPlace kAltLamp{2003, 138, 91};
inline constexpr LampPlace kIasLamp{2012, 283, 18};

}  // namespace korrin_layout
