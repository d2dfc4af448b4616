// libFuzzer target over what the rig does with a module file: the PE loader,
// the resource reader (bitmaps, version), the mapping with relocations, the
// record decoder behind `inspect`, which loads the module into the emulated
// CPU and runs its entry, install and initialize and then a trial run (one
// update, every callback, a click in each clickable region) under a small
// instruction budget, and a picture of the gauge after one more update.
//
// Contract checked: any input is either parsed or refused with a LoadError;
// inspect never throws and always says something; nothing crashes, leaks,
// hangs or trips the sanitizers.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "host/host.hpp"
#include "inspect/inspect.hpp"
#include "pe/pe_image.hpp"
#include "render/render.hpp"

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
                b.pixels.size() !=
                    static_cast<size_t>(b.width) * static_cast<size_t>(b.height < 0 ? -b.height : b.height))
                broken("bitmap pixels do not match its size");
    } catch (const rig::LoadError&) {}
    try {
        (void)image.version();
    } catch (const rig::LoadError&) {}
    for (uint32_t base : {image.preferred_base, 0x20000000u, 0x5A010000u}) {
        try {
            const auto mapped = image.map_at(base);
            if (mapped.size() != image.size_of_image) broken("mapped image is not size_of_image bytes");
        } catch (const rig::LoadError&) {}
    }
}

}  // namespace

// Drawing text loads fontconfig, which keeps its configuration for the
// process's life: the leak checker counts that as lost; nothing of the rig's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    exercise_image(bytes);
    const rig::InspectReport report = rig::inspect_module_bytes(std::move(bytes), "input", kInstructionLimit);
    if (report.text.empty()) broken("inspect gave no report");
    // The picture after an update: a module that faults there is still drawn
    // as far as the host knows it, or refused with an error.
    if (report.host) {
        try {
            report.host->update();
        } catch (const std::exception&) {}
        try {
            (void)rig::render::draw(*report.host);
        } catch (const std::exception& e) {
            if (!*e.what()) broken("an error without a message from drawing");
        }
    }
    return 0;
}
