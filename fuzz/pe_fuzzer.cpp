// libFuzzer target over what the rig does with a module file before and while
// inspecting it: the PE loader, the resource reader (bitmaps, version), the
// mapping with relocations, and the record decoder behind `inspect`, which
// loads the module into the emulated CPU and runs its entry, install and
// initialize under a small instruction budget.
//
// Contract checked: any input is either parsed or refused with a LoadError;
// inspect never throws and always says something; nothing crashes, leaks,
// hangs or trips the sanitizers.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "inspect/inspect.hpp"
#include "pe/pe_image.hpp"

namespace {

// Calls into module code stop after this many instructions: mutated code
// loops, and a real gauge routine needs a few hundred.
constexpr uint64_t kInstructionLimit = 20000;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "pe_fuzzer: %s\n", what);
    std::abort();
}

void exercise_image(const std::vector<uint8_t>& bytes) {
    rig::PeImage image;
    try {
        image = rig::PeImage::parse(bytes);
    } catch (const rig::LoadError& e) {
        if (!*e.what()) broken("a LoadError without a message");
        return;
    }
    // Each reader may refuse its part of a parsed image, but only with a LoadError.
    try {
        for (const rig::Bitmap& b : image.bitmaps())
            if (b.compression == 0 && b.bit_count == 8 && !b.pixels.empty() &&
                b.pixels.size() != static_cast<size_t>(b.width) * static_cast<size_t>(b.height < 0 ? -b.height : b.height))
                broken("bitmap pixels do not match its size");
    } catch (const rig::LoadError&) {
    }
    try {
        (void)image.version();
    } catch (const rig::LoadError&) {
    }
    for (uint32_t base : {image.preferred_base, 0x20000000u, 0x5A010000u}) {
        try {
            const auto mapped = image.map_at(base);
            if (mapped.size() != image.size_of_image) broken("mapped image is not size_of_image bytes");
        } catch (const rig::LoadError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    exercise_image(bytes);
    const rig::InspectReport report = rig::inspect_module_bytes(std::move(bytes), "input", kInstructionLimit);
    if (report.text.empty()) broken("inspect gave no report");
    return 0;
}
