#include "fuzz/fuzz.hpp"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <stdexcept>
#include <thread>

#include "common/text.hpp"
#include "fuzz/gauges/gauges.hpp"
#include "host/host.hpp"
#include "host/account.hpp"
#include "host/layout.hpp"

namespace rig::fuzz {

// ---- the step log -----------------------------------------------------------------

std::string Label::text() const {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, args[0], args[1], args[2]);
    return buffer;
}

std::string StepLog::input() const {
    std::string s;
    for (const Note& n : notes_) {
        s += n.label.text();
        switch (n.kind) {
            case Value::None: break;
            case Value::F64: s += "=" + show(from_bits(n.bits)); break;
            case Value::U32: s += printf_string("=0x%08X", static_cast<uint32_t>(n.bits)); break;
            case Value::I32: s += printf_string("=%d", static_cast<int32_t>(static_cast<uint32_t>(n.bits))); break;
        }
        s += " ";
    }
    return s;
}

uint64_t job_seed(uint64_t seed, unsigned job) {
    // Apart by an odd constant, kept within the seeds the command line takes.
    return (seed + job * 0x9E3779B97F4A7C15ull) & 0x7FFFFFFFFFFFFFFFull;
}

namespace {

// The driver with the gauge's rules, by the name its header holds.
std::unique_ptr<Driver> make_driver(Host& host, Rng& rng, StepLog& log) {
    const std::string name = host.gauge_name();
    for (const GaugeRules* rules : kGaugeRules)
        if (rules->gauge_name == name) return rules->make(host, rng, log);
    return std::make_unique<Driver>(host, rng, log);
}

// ---- the x87 comparison ---------------------------------------------------------

// The control words a host may leave: each precision (24, 53, 64 bits) with
// each rounding mode, every exception masked.
uint16_t any_control_word(Rng& rng) {
    static const uint16_t precision[3] = {0x0000, 0x0200, 0x0300};
    return static_cast<uint16_t>(0x7F | precision[rng.below(3)] | rng.below(4) << 10);
}

// The module memory a step may change and the copies compare: the state its
// gauge's rules name, or (rules that do not know the gauge) every writable section.
using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

Ranges compared_memory(Host& h, const Driver& driver) {
    if (auto state = driver.module_state()) return *state;
    Ranges r;
    for (const Section& sec : h.image().sections)
        if (sec.writable()) r.push_back({h.base() + sec.rva, h.base() + sec.rva + sec.extent()});
    return r;
}

// Everything a host can see of a module after a step, as labelled parts: the
// bits of every result, the texts, colours and flags of the elements, the
// host calls and events, and the module memory it may change.
using Observation = std::vector<std::pair<std::string, std::string>>;

// calls_from, events_from: where the step's entries in the host's logs begin.
Observation observe(Host& h, const Ranges& memory, size_t calls_from, size_t events_from) {
    Observation o;
    Cpu& cpu = h.cpu();
    o.emplace_back("results", printf_string("digest 0x%016" PRIX64, cpu.results_digest()));
    for (size_t i = 0; i < h.elements().size(); ++i) {
        const ElementState& e = h.elements()[i];
        o.emplace_back(
            printf_string("element %zu", i),
            // The whole text, outside printf_string's bounded buffer: two runs whose
            // texts differ past any cut must still differ here.
            "text " + quote(e.text, '"', std::string::npos) +
                printf_string(" colour %s image_flags 0x%08X result %s x_result %s",
                              account::colour(e.fore_color).c_str(), cpu.read_u32(e.address + L::kElemImageFlags),
                              show(e.result).c_str(), show(e.x_result).c_str()));
    }
    std::string calls;
    for (size_t i = calls_from; i < h.calls().size(); ++i) {
        calls += account::service_call(h.calls()[i]) + "; ";
    }
    o.emplace_back("host calls", calls);
    std::string events;
    for (size_t i = events_from; i < h.events().size(); ++i) {
        events += account::sent_event(h.events()[i]) + "; ";
    }
    o.emplace_back("events", events);
    for (const auto& [begin, end] : memory) {
        const std::vector<uint8_t> bytes = cpu.read(begin, end - begin);
        o.emplace_back(printf_string("memory at 0x%08X", begin), std::string(bytes.begin(), bytes.end()));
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
void observe_raw(Host& h, const Ranges& memory, size_t calls_from, size_t events_from, std::string& out) {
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
        const ServiceCall& c = h.calls()[i];
        out += c.name();
        put(c.args.data(), c.args.size() * sizeof(uint32_t));
    }
    for (size_t i = events_from; i < h.events().size(); ++i) {
        const SentEvent& e = h.events()[i];
        put_u64(uint64_t{e.event_id} << 32 | e.value);
        out += e.by_host ? 'h' : 'm';
    }
    for (const auto& [begin, end] : memory) {
        const size_t at = out.size();
        out.resize(at + (end - begin));
        cpu.read_into(begin, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data() + at), end - begin));
    }
}

// One host with its driver. The two of a run see the same steps: their
// generators start alike and draw alike as long as the hosts agree.
struct Twin {
    std::unique_ptr<Host> host;
    Rng rng{1};
    StepLog log;
    std::unique_ptr<Driver> driver;
    Ranges memory;      // what observe_raw compares of the module's memory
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
        if (auto state = driver->module_state()) host->limit_module_writes(*state);
        memory = compared_memory(*host, *driver);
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
    void observe_raw() { fuzz::observe_raw(*host, memory, calls_from, events_from, seen); }
    Observation observe() const { return fuzz::observe(*host, memory, calls_from, events_from); }
};

// What every job of a run shares: the totals the progress line shows, and the stop.
struct Shared {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> violations{0};
    int (*stop)() = nullptr;
    bool stopping() const { return stop && stop() != 0; }
};

// ---- one job ------------------------------------------------------------------

Report run_job(const std::string& path, const Options& options, unsigned job, uint64_t calls_wanted, Shared& shared) {
    using Clock = std::chrono::steady_clock;
    Report report;
    report.path = path;
    report.jobs = 1;
    const uint64_t seed = job_seed(options.seed, job);
    Rng rng(seed);
    Rng words(seed ^ 0x5DEECE66Dull);  // the control words, drawn apart from the steps
    std::vector<uint16_t> used;        // control words of the step under way
    const auto start = Clock::now();

    // The run under test changes its control word at every call; the
    // reference keeps the host's, and every step's observations must agree.
    Twin varied, reference;
    uint64_t counted = 0;    // calls of hosts already dropped
    uint64_t published = 0;  // calls added to shared.calls
    auto calls = [&] { return counted + (varied.host ? varied.host->cpu().guest_calls() : 0); };
    auto publish = [&] {
        const uint64_t now = calls();
        shared.calls.fetch_add(now - published, std::memory_order_relaxed);
        published = now;
    };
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
    uint64_t calls_before = 0;  // calls made before the step under way
    auto record = [&](const Twin& t, const std::string& what) {
        report.violations.push_back(
            {job, seed, report.steps, calls_before + 1, std::string(t.log.kind) + ": " + t.log.input(), what});
        shared.violations.fetch_add(1, std::memory_order_relaxed);
    };
    auto finish = [&] {
        report.calls = calls();
        report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        publish();
        return report;
    };

    try {
        varied.log.start("load");
        fresh();
    } catch (const std::exception& e) {
        record(varied, e.what());
        return finish();
    }
    while (calls() < calls_wanted && report.violations.size() < options.max_violations) {
        if (shared.stopping()) {
            report.stopped = true;
            break;
        }
        used.clear();
        calls_before = calls();
        varied.step();
        reference.step();
        auto words_used = [&] {
            std::string s;
            for (uint16_t w : used) s += printf_string("%s0x%04X", s.empty() ? "" : ", ", w);
            return s;
        };
        const bool violated = !reference.error.empty() || !varied.error.empty() ||
                              (reference.observe_raw(), varied.observe_raw(), reference.seen != varied.seen);
        if (violated) {
            if (!reference.error.empty()) {
                record(reference, reference.error);
            } else if (!varied.error.empty()) {
                record(varied, varied.error + " (under x87 control words " + words_used() + ")");
            } else {
                std::string d = first_difference(reference.observe(), varied.observe());
                if (d.empty()) d = "the hosts' observations differ";
                ++report.differences;
                record(varied, printf_string("differs from the same step under x87 control word 0x%04X: ",
                                             options.host.x87_control_word) +
                                   d + " (under " + words_used() + ")");
            }
        }
        ++report.steps_by_kind[varied.log.kind];
        ++report.steps;
        if (violated) {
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
        if ((report.steps & 255) == 0) publish();
    }
    return finish();
}

// Adds a job's report into its module's.
void merge(Report& into, Report&& job) {
    if (into.gauge.empty()) into.gauge = job.gauge;
    into.calls += job.calls;
    into.steps += job.steps;
    into.jobs += job.jobs;
    into.seconds += job.seconds;
    into.differences += job.differences;
    into.stopped |= job.stopped;
    for (const auto& [kind, n] : job.steps_by_kind) into.steps_by_kind[kind] += n;
    for (Violation& v : job.violations) into.violations.push_back(std::move(v));
}

}  // namespace

// ---- the run ------------------------------------------------------------------

std::vector<Report> fuzz_modules(const std::vector<std::string>& paths, const Options& options) {
    using Clock = std::chrono::steady_clock;
    const unsigned jobs = std::max(1u, options.jobs);
    struct Task {
        size_t module;
        unsigned job;
        uint64_t calls;
        Report report;
    };
    std::vector<Task> tasks;
    for (size_t m = 0; m < paths.size(); ++m)
        for (unsigned j = 0; j < jobs; ++j)
            if (const uint64_t calls = options.calls / jobs + (j < options.calls % jobs); calls || j == 0)
                tasks.push_back({m, j, calls, {}});

    Shared shared;
    shared.stop = options.stop;
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::condition_variable all_done;
    size_t done = 0;
    std::exception_ptr failure;  // what a job could not report as a violation (out of memory, ...)
    auto work = [&] {
        for (size_t t; (t = next.fetch_add(1)) < tasks.size();) {
            Task& task = tasks[t];
            try {
                task.report = run_job(paths[task.module], options, task.job, task.calls, shared);
            } catch (...) {
                const std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
            }
            const std::lock_guard lock(mutex);
            ++done;
            all_done.notify_all();
        }
    };

    const auto start = Clock::now();
    const uint64_t wanted = options.calls * paths.size();
    auto progress = [&](bool final) {
        if (!options.progress) return;
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        const uint64_t calls = shared.calls.load(), violations = shared.violations.load();
        *options.progress << printf_string("\rfuzz: %" PRIu64 " of %" PRIu64
                                           " calls, %.0f calls/s on %u job%s, %" PRIu64 " violation%s",
                                           calls, wanted, s > 0 ? static_cast<double>(calls) / s : 0.0, jobs,
                                           jobs == 1 ? "" : "s", violations, violations == 1 ? "" : "s")
                          << (final ? "\n" : "") << std::flush;
    };
    {
        // The jobs run on threads of their own; this one draws the progress line.
        std::vector<std::thread> threads;
        for (size_t i = 0; i < std::min<size_t>(jobs, tasks.size()); ++i) threads.emplace_back(work);
        {
            std::unique_lock lock(mutex);
            while (!all_done.wait_for(lock, std::chrono::seconds(1), [&] { return done == tasks.size(); })) {
                lock.unlock();
                progress(false);
                lock.lock();
            }
        }
        for (std::thread& t : threads) t.join();
    }
    progress(true);
    if (failure) std::rethrow_exception(failure);

    std::vector<Report> reports(paths.size());
    for (size_t m = 0; m < paths.size(); ++m) reports[m].path = paths[m];
    for (Task& task : tasks) merge(reports[task.module], std::move(task.report));
    return reports;
}

Report fuzz_module(const std::string& path, const Options& options) { return fuzz_modules({path}, options).at(0); }

}  // namespace rig::fuzz
