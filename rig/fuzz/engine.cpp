#include "fuzz/fuzz.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <ostream>
#include <set>
#include <span>
#include <stdexcept>

#include "host/host.hpp"
#include "host/layout.hpp"
#include "common/text.hpp"
#include "fuzz/gauges/gauges.hpp"

namespace rig::fuzz {

namespace {

// The driver with the gauge's rules, by the name its header holds.
std::unique_ptr<Driver> make_driver(Host& host, Rng& rng, StepLog& log) {
    const std::string name = host.gauge_name();
    for (const GaugeRules* rules : kGaugeRules)
        if (rules->gauge_name == name) return rules->make(host, rng, log);
    return std::make_unique<Driver>(host, rng, log);
}

}  // namespace

namespace {

// ---- the x87 comparison ---------------------------------------------------------

// The control words a host may leave: each precision (24, 53, 64 bits) with
// each rounding mode, every exception masked.
uint16_t any_control_word(Rng& rng) {
    static const uint16_t precision[3] = {0x0000, 0x0200, 0x0300};
    return static_cast<uint16_t>(0x7F | precision[rng.below(3)] | rng.below(4) << 10);
}

// Everything a host can see of a module after a step, as labelled parts: the
// bits of every result, the texts, colours and flags of the elements, the
// host calls and events, and the module's writable memory (its state).
using Observation = std::vector<std::pair<std::string, std::string>>;

// calls_from, events_from: where the step's entries in the host's logs begin.
Observation observe(Host& h, size_t calls_from, size_t events_from) {
    Observation o;
    Cpu& cpu = h.cpu();
    o.emplace_back("results", printf_string("digest 0x%016" PRIX64, cpu.results_digest()));
    for (size_t i = 0; i < h.elements().size(); ++i) {
        const ElementState& e = h.elements()[i];
        o.emplace_back(printf_string("element %zu", i),
                       printf_string("text \"%s\" colour 0x%08X image_flags 0x%08X result %s x_result %s", printable(e.text).c_str(),
                                     e.fore_color, cpu.read_u32(e.address + L::kElemImageFlags), show(e.result).c_str(),
                                     show(e.x_result).c_str()));
    }
    std::string calls;
    for (size_t i = calls_from; i < h.calls().size(); ++i) {
        const ServiceCall& c = h.calls()[i];
        calls += c.name();
        for (uint32_t a : c.args) calls += printf_string(" 0x%X", a);
        calls += "; ";
    }
    o.emplace_back("host calls", calls);
    std::string events;
    for (size_t i = events_from; i < h.events().size(); ++i) {
        const SentEvent& e = h.events()[i];
        events += printf_string("%u=%u%s; ", e.event_id, e.value, e.by_host ? " by the host" : "");
    }
    o.emplace_back("events", events);
    for (const Section& sec : h.image().sections)
        if (sec.writable()) {
            const std::vector<uint8_t> bytes = cpu.read(h.base() + sec.rva, sec.extent());
            o.emplace_back(printf_string("memory of section %s at 0x%08X", sec.name.c_str(), h.base() + sec.rva),
                           std::string(bytes.begin(), bytes.end()));
        }
    return o;
}

// The first part that differs, said plainly; empty if none.
std::string first_difference(const Observation& reference, const Observation& other) {
    for (size_t i = 0; i < std::min(reference.size(), other.size()); ++i) {
        if (reference[i] == other[i]) continue;
        const auto& [label, want] = reference[i];
        const std::string& got = other[i].second;
        if (label.rfind("memory", 0) == 0) {
            size_t at = 0;
            while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
            return printf_string("%s: the byte at offset 0x%zX is 0x%02X, not 0x%02X", label.c_str(), at,
                                 at < got.size() ? static_cast<uint8_t>(got[at]) : 0,
                                 at < want.size() ? static_cast<uint8_t>(want[at]) : 0);
        }
        return label + ": " + got + ", not " + want;
    }
    return reference.size() == other.size() ? std::string() : "the element trees differ in size";
}

// The same as one block of bytes, quick to make and compare at every step;
// observe() says what differs once two blocks do.
void observe_raw(Host& h, size_t calls_from, size_t events_from, std::string& out) {
    out.clear();
    auto put = [&](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
    auto put_u64 = [&](uint64_t v) { put(&v, sizeof v); };
    Cpu& cpu = h.cpu();
    put_u64(cpu.results_digest());
    for (const ElementState& e : h.elements()) {
        out += e.text;
        out += '\0';
        put_u64(uint64_t{e.fore_color} << 32 | cpu.read_u32(e.address + L::kElemImageFlags));
        put_u64(bits(e.result));
        put_u64(bits(e.x_result));
    }
    for (size_t i = calls_from; i < h.calls().size(); ++i) {
        out += h.calls()[i].name();
        put(h.calls()[i].args.data(), h.calls()[i].args.size() * sizeof(uint32_t));
    }
    for (size_t i = events_from; i < h.events().size(); ++i) {
        const SentEvent& e = h.events()[i];
        put_u64(uint64_t{e.event_id} << 32 | e.value);
        out += e.by_host ? 'h' : 'm';
    }
    for (const Section& sec : h.image().sections)
        if (sec.writable()) {
            const size_t at = out.size();
            out.resize(at + sec.extent());
            cpu.read_into(h.base() + sec.rva,
                          std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data() + at), sec.extent()));
        }
}

// One host with its driver. The two of a run see the same steps: their
// generators start alike and draw alike as long as the hosts agree.
struct Twin {
    std::unique_ptr<Host> host;
    Rng rng{1};
    StepLog log;
    std::unique_ptr<Driver> driver;
    std::string error;  // what the latest step threw, if anything
    std::string seen;   // observe_raw after the latest step
    size_t calls_from = 0, events_from = 0;

    void load(const std::string& path, const HostOptions& options, const Rng& start) {
        driver.reset();
        host.reset();
        rng = start;
        host = Host::load(path, options);
        host->first_frame();
        driver = make_driver(*host, rng, log);
        driver->discover();
        host->clear_logs();
    }
    void step() {
        error.clear();
        calls_from = host->calls().size();
        events_from = host->events().size();
        try {
            driver->step();
            driver->check_texts();
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
};

}  // namespace

// ---- the run ------------------------------------------------------------------

Report fuzz_module(const std::string& path, const Options& options) {
    using Clock = std::chrono::steady_clock;
    Report report;
    report.path = path;
    Rng rng(options.seed);
    Rng words(options.seed ^ 0x5DEECE66Dull);  // the control words, drawn apart from the steps
    std::vector<uint16_t> used;                // control words of the step under way
    const auto start = Clock::now();
    auto last_progress = start;
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    auto progress = [&](bool final) {
        if (!options.progress) return;
        const double s = seconds();
        *options.progress << printf_string("\rfuzz %s: %" PRIu64 " of %" PRIu64 " calls, %.0f calls/s, %zu violation%s",
                                    report.gauge.empty() ? path.c_str() : report.gauge.c_str(), report.calls,
                                    options.calls, s > 0 ? static_cast<double>(report.calls) / s : 0.0,
                                    report.violations.size(), report.violations.size() == 1 ? "" : "s")
                          << (final ? "\n" : "") << std::flush;
    };

    // The run under test changes its control word at every call; the
    // reference keeps the host's, and every step's observations must agree.
    Twin varied, reference;
    uint64_t counted = 0;  // calls of hosts already dropped
    auto calls = [&] { return counted + (varied.host ? varied.host->cpu().guest_calls() : 0); };
    auto fresh = [&] {
        if (varied.host) counted += varied.host->cpu().guest_calls();
        varied.load(path, options.host, rng);
        reference.load(path, options.host, rng);
        varied.host->cpu().choose_x87_control_word_per_call([&] {
            used.push_back(any_control_word(words));
            return used.back();
        });
        report.gauge = varied.host->gauge_name();
        // Both twins drew alike in discover(); the next load starts where they are.
        rng = varied.rng;
    };
    auto record = [&](const Twin& t, const std::string& what) {
        report.violations.push_back({report.steps, std::string(t.log.kind) + ": " + t.log.input, what});
    };

    try {
        varied.log.start("load");
        fresh();
    } catch (const std::exception& e) {
        record(varied, e.what());
        report.calls = calls();
        report.seconds = seconds();
        progress(true);
        return report;
    }
    while (calls() < options.calls && report.violations.size() < options.max_violations) {
        used.clear();
        varied.step();
        reference.step();
        std::string words_used;
        for (uint16_t w : used) words_used += printf_string("%s0x%04X", words_used.empty() ? "" : ", ", w);
        if (!reference.error.empty()) {
            record(reference, reference.error);
        } else if (!varied.error.empty()) {
            record(varied, varied.error + " (under x87 control words " + words_used + ")");
        } else if (observe_raw(*reference.host, reference.calls_from, reference.events_from, reference.seen),
                   observe_raw(*varied.host, varied.calls_from, varied.events_from, varied.seen),
                   reference.seen != varied.seen) {
            std::string d = first_difference(observe(*reference.host, reference.calls_from, reference.events_from),
                                             observe(*varied.host, varied.calls_from, varied.events_from));
            if (d.empty()) d = "the hosts' observations differ";
            ++report.differences;
            record(varied, printf_string("differs from the same step under x87 control word 0x%04X: ",
                                         options.host.x87_control_word) +
                               d + " (under " + words_used + ")");
        }
        ++report.steps_by_kind[varied.log.kind];
        ++report.steps;
        if (report.violations.size() && report.violations.back().step == report.steps - 1) {
            try {
                rng = varied.rng;
                fresh();
            } catch (const std::exception& again) {
                record(varied, std::string("reloading after the violation: ") + again.what());
                break;
            }
        }
        for (Twin* t : {&varied, &reference})
            if (t->host->calls().size() > 4096 || t->host->events().size() > 4096) t->host->clear_logs();
        if ((report.steps & 1023) == 0 && Clock::now() - last_progress > std::chrono::seconds(1)) {
            last_progress = Clock::now();
            report.calls = calls();
            progress(false);
        }
    }
    report.calls = calls();
    report.seconds = seconds();
    progress(true);
    return report;
}

}  // namespace rig::fuzz
