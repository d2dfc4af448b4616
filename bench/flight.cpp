/*
 * Prepares the two sides the bench compares: a host with a module and fixed flight values loaded,
 * and a floor built from that host. Both sides take their values from kFlight, looked up by the
 * module's file name, so they see the same variables. The host must have run its first frame
 * before floor_of is called, because floor_of copies guest memory and the element list as they
 * stand at that moment. Floor calls return status codes, which floor_check turns into exceptions.
 */
#include "flight.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "host/layout.hpp"

namespace bench {

using namespace rig;
namespace L = rig::layout;

namespace {

// Values a pilot would see in flight, chosen so that every branch a frame
// usually takes is taken: lamps lit and dark, a height between 250 and 2000 ft.
const std::vector<std::pair<std::string, std::vector<Value>>> kFlight = {
    {"korrin", {{45, 45}, {107, 269}, {1, 0}, {103, 1}, {106, 1}, {112, 0}, {113, 0}, {105, 1}, {108, 0}, {115, 0}}},
    {"tesmar", {{23, 0x2345}}},
    {"pavlet", {{73, 300}, {2, 25600}, {5, 1}}},
    {"ombrel", {{41, 12.5}, {44, 1}}},
};

}  // namespace

// The dot is looked for only after the folders are cut off, so a dot in a folder name does not
// count: "a.b/korrin.gau" gives "korrin", and "a.b/korrin" gives the same.
std::string stem(const std::string& path) {
    const auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// The reference is to static storage in both cases, so it stays valid after the call. The match is
// exact, upper and lower case included.
const std::vector<Value>& flight_values(const std::string& path) {
    static const std::vector<Value> none;
    for (const auto& [name, values] : kFlight)
        if (name == stem(path)) return values;
    return none;
}

std::unique_ptr<Host> loaded(const std::string& path) {
    auto host = Host::load(path, HostOptions{});
    for (const Value& v : flight_values(path)) {
        // The table holds every value as a double. Packed words go in as a 32-bit integer instead,
        // and floor_of has to make the same choice or the two sides would differ.
        if (L::is_packed_word_token(v.token))
            host->set_word(v.token, static_cast<uint32_t>(v.value));
        else
            host->set(v.token, v.value);
    }
    return host;
}

void floor_check(Floor* f, int status) {
    if (status != 0) throw std::runtime_error(std::string("floor: ") + floor_error(f));
}

// A floor holding a copy of the host's memory after its first frame (module
// image and host memory, not the rig's stack and trampolines), serving the
// same stubs and calling back the same elements with the same values.
FloorPtr floor_of(Host& host, const std::string& path) {
    // The owning pointer frees the floor if a later floor_check throws.
    FloorPtr floor(floor_open(), &floor_close);
    if (!floor) throw std::runtime_error("floor: cannot open the emulator");
    Floor* f = floor.get();
    Cpu& cpu = host.cpu();
    for (const Cpu::Mapping& m : cpu.mappings()) {
        // The floor has its own stack and return code from floor_open. Only a mapping that lies
        // wholly inside one of these two ranges is left out.
        const bool rigs_own = (m.begin >= Cpu::kStackBase && m.end <= Cpu::kStackBase + Cpu::kStackSize) ||
                              (m.begin >= Cpu::kHostBase && m.end <= Cpu::kHostEnd);
        if (rigs_own) continue;
        const uint32_t size = static_cast<uint32_t>(m.end - m.begin);
        const auto bytes = cpu.read(static_cast<uint32_t>(m.begin), size);
        floor_check(
            f, floor_map(f, static_cast<uint32_t>(m.begin), size,
                         FLOOR_READ | (m.writable ? FLOOR_WRITE : 0) | (m.executable ? FLOOR_EXEC : 0), bytes.data()));
    }
    for (uint32_t stub = Cpu::kStubBase; cpu.is_stub(stub); stub += Cpu::kStubSpacing) {
        const std::string& name = cpu.stub_name(stub);
        if (name == "host_elements_update") floor_check(f, floor_service(f, stub, FLOOR_ELEMENTS_UPDATE));
        if (name == "host_var_refresh") floor_check(f, floor_service(f, stub, FLOOR_VAR_REFRESH));
        if (name == "wsprintfA") floor_check(f, floor_service(f, stub, FLOOR_WSPRINTF));
    }
    for (const Value& v : flight_values(path)) {
        // floor_value takes eight bytes whatever the token, so the upper four stay zero for a
        // packed word.
        uint8_t bytes[8] = {};
        if (L::is_packed_word_token(v.token)) {
            const uint32_t word = static_cast<uint32_t>(v.value);
            std::memcpy(bytes, &word, 4);
        } else {
            std::memcpy(bytes, &v.value, 8);
        }
        floor_check(f, floor_value(f, v.token, bytes));
    }
    for (const ElementState& e : host.elements()) {
        FloorElement fe{};
        for (const auto& [record, token] : e.bound) {
            fe.records[fe.record_count] = record;
            fe.tokens[fe.record_count++] = token;
        }
        // A zero address means the element has no such callback, so no slot is used.
        auto callback = [&](uint32_t fn, uint32_t record, bool value) {
            if (fn) fe.callbacks[fe.callback_count++] = {fn, record, value};
        };
        // A slider fills both slots, x before y, and the floor calls them in that order. Kinds not
        // named here still have their records refreshed.
        switch (e.kind) {
            case L::kString: callback(e.callback, e.address + L::kStringSources, true); break;
            case L::kIcon: callback(e.callback, e.address + L::kIconSource, false); break;
            case L::kSlider:
                callback(e.x_callback, e.address + L::kSliderXSource, false);
                callback(e.callback, e.address + L::kSliderYSource, false);
                break;
            default: break;
        }
        floor_check(f, floor_element(f, &fe));
    }
    return floor;
}

uint32_t update_routine(Host& host) { return host.cpu().read_u32(host.gauge_header() + L::routine_offset(3)); }

}  // namespace bench
