// Every call works from what this call hands the module, never from a copy
// kept from an earlier one: the text is written afresh by each string
// callback, and every call to the host goes through the table ImportTable
// holds at that moment.
#include <functional>

#include "gauge_fixture.hpp"

namespace rig::testing {
namespace {

namespace L = layout;

struct Setting {
    uint32_t token;
    double value;
};
struct Gauge {
    const char* module;
    std::vector<Setting> values;
};
const Gauge kGauges[] = {
    {"korrin", {{45, 45.0}, {107, 269.0}, {103, 1.0}}},
    {"tesmar", {{23, 0x2345}}},
    {"pavlet", {{73, 130.0}, {2, 0.0}, {5, 1.0}}},
    {"ombrel", {{41, 12.0}, {44, 1.0}}},
};

std::unique_ptr<Host> shown(const Gauge& g) {
    auto host = load(g.module);
    for (const Setting& s : g.values) {
        if (L::is_packed_word_token(s.token))
            host->set_word(s.token, static_cast<uint32_t>(s.value));
        else
            host->set(s.token, s.value);
    }
    host->first_frame();
    host->update();  // the altimeter's readout shows what the previous update read
    return host;
}

std::vector<std::string> texts(const Host& host) {
    std::vector<std::string> t;
    for (const ElementState& e : host.elements())
        if (e.kind == L::kString) t.push_back(e.text);
    return t;
}

// Whatever the buffer held before, the same values give the same text.
TEST(EveryCall, StringCallbacksWriteTheirWholeTextEachTime) {
    struct Disturbance {
        const char* name;
        std::function<void(Host&)> run;
    } disturbances[] = {
        {"the host wrote over every text buffer",
         [](Host& h) {
             for (const ElementState& e : h.elements())
                 if (e.kind == L::kString) {
                     std::vector<uint8_t> junk(e.max_chars, '#');
                     junk.push_back(0);
                     h.cpu().write(e.text_buffer, junk);
                 }
             h.update();
         }},
        {"killed and installed again with empty buffers",
         [](Host& h) {
             h.kill();
             h.install(0);
             h.initialize();
             h.update();
         }},
    };
    for (const Gauge& g : kGauges) {
        for (const Disturbance& d : disturbances) {
            SCOPED_TRACE(std::string(g.module) + ", " + d.name);
            auto host = shown(g);
            const std::vector<std::string> before = texts(*host);
            d.run(*host);
            EXPECT_EQ(texts(*host), before);
        }
    }
}

// The host may store a new table address in ImportTable at any time. Before
// every step the table moves, and the slots of the old one stop the run.
TEST(EveryCall, ModulesReadTheServiceTableAnewForEveryHostCall) {
    constexpr uint32_t kTables = 0x60000000;
    for (const Gauge& g : kGauges) {
        SCOPED_TRACE(g.module);
        auto host = shown(g);
        Cpu& cpu = host->cpu();
        cpu.map(kTables, 0x10000, false, false);
        const uint32_t stale =
            cpu.add_stub("a replaced service table", Cpu::Convention::Stdcall, 0, [](Cpu::StubCall&) -> uint32_t {
                throw HostError(
                    "the module called through a service table "
                    "the host had replaced");
            });
        uint32_t next = kTables;
        auto move_table = [&] {
            const uint32_t slot = host->import_table() + L::kImportServices;
            const uint32_t old = cpu.read_u32(slot);
            cpu.write(next, cpu.read(old, services::kTableSize));
            for (uint32_t off = 0; off < services::kTableSize; off += 4) cpu.write_u32(old + off, stale);
            cpu.write_u32(slot, next);
            next += services::kTableSize;
        };
        std::vector<std::pair<std::string, std::function<void()>>> steps = {
            {"update", [&] { host->update(); }},
            {"query", [&] { host->query(); }},
            {"generate", [&] { host->generate(1); }},
            {"draw", [&] { host->draw(); }},
        };
        for (const Region& r : host->regions())
            if (r.clickable())
                steps.push_back({"click on region " + std::to_string(r.number()),
                                 [&host, r] { host->click(r.x + r.width / 2, r.y + r.height / 2, r.mouse_mask); }});
        steps.push_back({"kill", [&] { host->kill(); }});
        steps.push_back({"install", [&] { host->install(0); }});
        steps.push_back({"initialize", [&] { host->initialize(); }});
        steps.push_back({"update", [&] { host->update(); }});
        for (auto& [name, run] : steps) {
            SCOPED_TRACE(name);
            move_table();
            host->clear_logs();
            EXPECT_NO_THROW(run());
        }
        EXPECT_FALSE(host->calls().empty());
    }
}

}  // namespace
}  // namespace rig::testing
