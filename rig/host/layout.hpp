// The host's view of the records a gauge module shares with it: byte offsets
// and sizes, written independently of the modules' own declarations so that a
// layout error on either side shows up as a disagreement.
#pragma once

#include <cstdint>
#include <string_view>

namespace rig::layout {

// Every field is a 32-bit word unless named otherwise; `field + kWord` is where the next begins.
inline constexpr uint32_t kWord = 4;

// LinkageRecord (export "Linkage")
inline constexpr uint32_t kLinkageModuleId = 0, kLinkageInit = 4, kLinkageDeinit = 8, kLinkageGaugeList = 24;
// The one header's address is followed by the zero word that closes gauge_list.
inline constexpr uint32_t kLinkageGaugeListEnd = kLinkageGaugeList + kWord;
inline constexpr uint32_t kLinkageSize = 32;
// ImportRecord (export "ImportTable")
inline constexpr uint32_t kImportServiceId = 0, kImportServices = 4, kImportSize = 16;

// GaugeHeader
inline constexpr uint32_t kHeaderSize = 88;
inline constexpr uint32_t kHeaderVersion = 0, kHeaderName = 4, kHeaderRootList = 8, kHeaderDesignWidth = 44;
// The seven routines, in header order, from offset 12.
inline constexpr std::string_view kRoutineNames[7] = {"query",    "install", "initialize", "update",
                                                      "generate", "draw",    "kill"};
inline constexpr uint32_t routine_offset(int i) { return 12 + 4 * static_cast<uint32_t>(i); }
inline constexpr uint32_t kHeaderRoutinesEnd = routine_offset(7);

// ElementHeader
inline constexpr uint32_t kElemKind = 0, kElemResourceId = 4, kElemX = 8, kElemY = 12, kElemOffsetX = 24,
                          kElemOffsetY = 28, kElemGauge = 32, kElemChildren = 40, kElemFailures = 44,
                          kElemImageFlags = 48, kElemSpecialFlags = 52, kElemReserved = 56, kElemHeaderSize = 60;

// Bit 30 of image_flags: the one bit of it a gauge's own code may set and clear; the stored record holds it clear.
inline constexpr uint32_t kImageFlagsGaugeBit = 0x40000000;

enum Kind : uint32_t { kStaticImage = 0, kString = 2, kSlider = 3, kIcon = 4 };
inline constexpr uint32_t element_size(uint32_t kind) {
    switch (kind) {
        case kStaticImage: return 80;
        case kString: return 312;
        case kSlider: return 168;
        case kIcon: return 136;
        default: return 0;
    }
}
inline constexpr std::string_view kind_name(uint32_t kind) {
    switch (kind) {
        case kStaticImage: return "static image";
        case kString: return "string";
        case kSlider: return "slider";
        case kIcon: return "icon";
        default: return "unknown";
    }
}

// VarRecord
inline constexpr uint32_t kVarSize = 28, kVarToken = 0, kVarValue = 12;
// Tokens whose value is a 32-bit packed decimal word in its first 4 bytes, not a double.
inline constexpr bool is_packed_word_token(uint32_t token) { return token == 23; }

// StaticImageElement
inline constexpr uint32_t kImageField = 60;
// StringElement: kStringSourceCount VarRecords from kStringSources.
inline constexpr uint32_t kStringSourceCount = 3;
inline constexpr uint32_t kStringSources = 60, kStringCallback = 180, kStringText = 184, kStringWidth = 192,
                          kStringHeight = 196, kStringForeColor = 208, kStringBackColor = 212,
                          kStringHighlightColor = 216, kStringFontName = 248, kStringFontNameSize = 32,
                          kStringFontWeight = 280, kStringFontCharset = 284, kStringTextFormat = 288,
                          kStringMaxChars = 292, kStringHighlights = 300;
// SliderElement
inline constexpr uint32_t kSliderXSource = 60, kSliderXCallback = 88, kSliderZero = 92, kSliderXScale = 96,
                          kSliderYSource = 104, kSliderYCallback = 132, kSliderYScale = 136;
// IconElement
inline constexpr uint32_t kIconSource = 60, kIconCallback = 88, kIconPictureCount = 112;

// FailureRule and HighlightRange: three words each, a zero first word ends the list.
inline constexpr uint32_t kRuleSize = 12;
inline constexpr uint32_t kRuleFailureKey = 0, kRuleAction = 4, kRuleZero = 8;
inline constexpr uint32_t kHighlightCode = 0, kHighlightFirstChar = 4, kHighlightLastChar = 8;

// MouseRegion: with the regions' grammar, in regions/regions.hpp.

}  // namespace rig::layout
