// The stand-in host: loads a gauge module into the emulated CPU, offers the
// panel services, keeps the variable store, walks the element tree, calls the
// callbacks under the calling contract and dispatches clicks.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/cpu.hpp"
#include "host/services.hpp"
#include "pe/pe_image.hpp"
#include "regions/regions.hpp"

namespace rig {

// A module broke a rule of the interface: bad tree, text past its buffer,
// a write it may not make, a malformed region list, ...
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct HostOptions {
    uint32_t base = 0;         // 0: a base other than the module's preferred one
    bool watch_writes = true;  // report writes a callback or action may not make
    bool call_entry = true;    // call the library entry with "process attach"
    // Instructions one guest call may run before it counts as a runaway; 0: the Cpu's default.
    // Applies from the library entry on.
    uint64_t instruction_limit = 0;
    // The x87 control word the host keeps while it calls the module (see cpu.hpp):
    // 0x027F is what a Windows thread starts with.
    uint16_t x87_control_word = Cpu::kWindowsFpuControlWord;
};

// The arguments of one service call, kept inline: a service takes at most
// three words, and a long run logs calls at every frame without allocating.
class ServiceArgs {
public:
    static constexpr size_t kMax = 3;
    using value_type = uint32_t;
    using const_iterator = const uint32_t*;
    using iterator = const_iterator;

    ServiceArgs() = default;
    ServiceArgs(std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) push_back(w);
    }
    void push_back(uint32_t w) {
        if (count_ == kMax) throw std::length_error("a service call has at most three arguments");
        words_[count_++] = w;
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const uint32_t* data() const { return words_.data(); }
    const uint32_t* begin() const { return words_.data(); }
    const uint32_t* end() const { return words_.data() + count_; }
    uint32_t operator[](size_t i) const { return words_[i]; }
    uint32_t at(size_t i) const {
        if (i >= count_) throw std::out_of_range("no such service argument");
        return words_[i];
    }
    friend bool operator==(const ServiceArgs& a, const ServiceArgs& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const ServiceArgs& a, const std::vector<uint32_t>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::array<uint32_t, kMax> words_{};
    uint8_t count_ = 0;
};

// One call of a host service, as the module made it.
struct ServiceCall {
    services::Id id;  // the service's row in the host's table: what code compares
    ServiceArgs args;
    std::string_view name() const { return services::name(id); }  // what output shows
};

struct SentEvent {
    uint32_t event_id;
    uint32_t value;
    bool by_host;  // true: the host sent a region's event_id itself; false: a module action called host_send_event
};

struct Highlight {
    uint32_t selection_code, first_char, last_char;
};

// What the host knows of one element after the latest update.
struct ElementState {
    uint32_t address = 0;
    uint32_t kind = 0;
    int depth = 0;    // 0 for a root element
    int parent = -1;  // index in elements(), -1 for a root
    int32_t resource_id = 0, x = 0, y = 0;
    uint32_t image_flags = 0;
    uint32_t failures = 0;
    uint32_t callback = 0;  // string/icon callback, slider y_callback
    bool called = false;    // its callback ran in the latest update
    double result = 0.0;    // the callback's result (string), picture index (icon), y amount (slider)
    // string elements
    std::string text;
    uint32_t text_buffer = 0;   // where the text is now; it moves between calls (Host::call_string_callback)
    uint32_t text_spare = 0;    // the buffer's other place
    uint64_t string_calls = 0;  // calls of its callback since the tree was installed
    uint32_t fore_color = 0, back_color = 0, highlight_color = 0;
    std::string font_name;
    uint32_t font_weight = 0, text_format = 0, max_chars = 0;
    int32_t width = 0, height = 0;
    std::vector<Highlight> highlights;
    // sliders
    uint32_t x_callback = 0;
    double x_result = 0.0, x_scale = 0.0, y_scale = 0.0;
    double dx = 0.0, dy = 0.0;  // displacement in pixels: result x scale
    // Embedded variable records naming a token, with it: what the host refreshes.
    std::vector<std::pair<uint32_t, uint32_t>> bound;
};

struct ClickResult {
    std::optional<Region> region;  // the region that took the click, if any
    bool action_called = false;
    uint32_t action_result = 0;
    std::vector<SentEvent> events;  // sent by the host itself or by the action
};

// Left button press, the event the gauges' keys answer.
inline constexpr uint32_t kDefaultClickEvent = 0x20000000;

class Host {
public:
    static std::unique_ptr<Host> load(const std::string& path, HostOptions options = {});
    static std::unique_ptr<Host> load(std::vector<uint8_t> file, HostOptions options = {});
    ~Host();

    Cpu& cpu() { return *cpu_; }
    const PeImage& image() const { return image_; }
    uint32_t base() const { return base_; }
    uint32_t linkage() const { return linkage_; }
    uint32_t import_table() const { return import_table_; }
    uint32_t gauge_header() const { return header_; }
    uint32_t root() const { return root_; }
    std::string gauge_name() const;

    // Variable store: token -> 8 bytes of value. Unset tokens read 0.0.
    void set(uint32_t token, double value);
    void set_word(uint32_t token, uint32_t word);  // packed words (token 23): the first 4 bytes
    double get(uint32_t token) const;
    uint32_t get_word(uint32_t token) const;  // the first 4 bytes

    // The gauge's seven routines, called through its header.
    uint32_t query();
    void install(uint32_t value = 0);
    void initialize();
    void update();
    void generate(uint32_t value = 0);
    void draw();
    void kill();
    // install, initialize, update: what a host does before showing a gauge.
    void first_frame();

    // Hit test and dispatch. The first region in list order whose box holds
    // the point and whose mouse_mask shares a bit with `event` takes it.
    ClickResult click(int x, int y, uint32_t event = kDefaultClickEvent);
    std::optional<Region> hit_test(int x, int y, uint32_t event = kDefaultClickEvent) const;

    const std::vector<ElementState>& elements() const { return elements_; }
    const std::vector<Region>& regions() const { return regions_; }
    bool regions_registered() const { return registered_; }
    // The host calls and events of the latest routines: the logs keep the last
    // kLogWindow entries at most (when a routine or a click starts past that,
    // the older half is dropped), so a long run stays bounded. Indexes into
    // them hold within one routine call or click.
    static constexpr size_t kLogWindow = 16384;
    const std::vector<ServiceCall>& calls() const { return calls_; }
    // The standalone variable records the routines handed to host_var_init:
    // in call order, each once.
    const std::vector<uint32_t>& standalone_records() const { return standalone_; }
    const std::vector<SentEvent>& events() const { return events_; }
    void clear_logs();
    // What host_elements_query answers (the gauge's query hands it back).
    void set_query_result(uint32_t value) { query_result_ = value; }

    // Direct calls of a callback or action, under the same checks as the host's own.
    double call_string_callback(int element, double argument);
    double call_icon_callback(int element);
    double call_slider_callback(int element);
    uint32_t call_action(uint32_t action, uint32_t a = 0, uint32_t b = 0);

    // The module data a gauge may change, as rules that know the gauge name it
    // ([begin, end) ranges in the image, e.g. a setting word, image_flags words).
    // From then on the write watch refuses every other write of the module's
    // code into its image, in routines too; a string callback still writes its
    // text buffer and its own fore_color, and image_flags keep their rule (bit
    // 30 only, by a slider callback).
    void limit_module_writes(std::vector<std::pair<uint32_t, uint32_t>> ranges);

private:
    Host() = default;
    void setup(HostOptions options);  // maps image_ and binds it
    void bind_imports();
    void install_service_table();
    void walk_tree();
    void refresh_embedded(const ElementState& e);
    void update_element(ElementState& e);
    void read_string_state(ElementState& e);
    void move_text_buffer(ElementState& e);
    void read_string_fields(ElementState& e);
    void find_bound_records(ElementState& e);
    void parse_regions(uint32_t list);
    uint32_t arena_alloc(uint32_t size, bool text = false);  // text: guest-writable, for text buffers
    // Whether [addr, addr + size) lies in one writable section of the module.
    bool in_module_data(uint32_t addr, uint32_t size) const;
    // The string element whose text buffer holds addr (its text and NUL), or nullptr.
    const ElementState* text_buffer_at(uint32_t addr) const;
    void write_value(uint32_t record);
    void write_value(uint32_t record, uint32_t token);
    void log(const services::Service& service, const Cpu::StubCall& call);
    uint32_t serve(const services::Service& service, Cpu::StubCall& call);  // one service call, checked and logged
    // Which kind of module code the host is running, for the rules each must keep.
    enum class Running { Routine, StringCallback, IconCallback, SliderCallback, Action };
    template <class F>
    auto watched(std::string_view what, int element, Running kind, F&& call);
    // A write of module code that the host refuses: the kind of place it hit
    // and, for a text buffer, whose; `message` words it for the error.
    struct WriteFault {
        enum class Place {
            None,            // allowed (the stack, the caller's own text, data no record shares, ...)
            PastTextBuffer,  // the guard bytes behind a text buffer
            TextBuffer,      // the text of another element's buffer
            OldTextBuffer,   // where a text buffer was before the host moved it
            HostMemory,      // the host's memory outside every text buffer
            ReadOnly,        // read-only memory of the module
            Record,          // a record shared with the host
            ModuleData,      // module data its gauge may not change (limit_module_writes)
        } place = Place::None;
        uint32_t address = 0;
        const ElementState* element = nullptr;  // the text buffer's element
        bool own = false;                       // that element's own string callback wrote
        std::string message(std::string_view what) const;
    };
    WriteFault write_fault(uint32_t addr, const ElementState* own, Running kind) const;
    bool image_flags_word(uint32_t begin, uint32_t end) const;
    void check_writes(std::string_view what, int element, Running kind);
    void check_text_buffers(std::string_view what, const ElementState* only, const ElementState* caller);
    void check_root(const Cpu::StubCall& call, std::string_view service) const;
    bool in_record(uint32_t addr) const;
    bool writable_in_image(uint32_t addr) const;
    void add_record(uint32_t begin, uint32_t end);
    uint32_t element_memory(uint32_t element, uint32_t size, bool text = false);

    std::unique_ptr<Cpu> cpu_;
    PeImage image_;
    HostOptions options_;
    uint32_t base_ = 0, linkage_ = 0, import_table_ = 0, header_ = 0, root_ = 0;
    uint32_t arena_base_ = 0, arena_next_ = 0, text_next_ = 0;
    uint32_t service_table_ = 0;
    uint32_t click_point_ = 0;
    uint32_t query_result_ = 0;
    std::map<uint32_t, std::array<uint8_t, 8>> store_;
    std::vector<ElementState> elements_;
    std::vector<std::array<std::string, 2>> callback_names_;  // per element: its callback (a slider's y), a slider's x
    std::vector<Region> regions_;
    bool registered_ = false;
    bool installed_ = false;
    std::vector<ServiceCall> calls_;
    std::vector<uint32_t> standalone_;  // records handed to host_var_init
    std::vector<uint32_t> var_records_;  // variable records handed to a service and found in place, once each
    void trim_logs();
    uint32_t routine(int i);  // the address of routine i of the header; trims the logs first
    void call_routine(int i, std::span<const Arg> args);  // a routine with no result, its own writes checked
    std::vector<SentEvent> events_;
    std::vector<std::pair<uint32_t, uint32_t>> records_;       // [begin, end) of every record the host knows, once each
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> owned_;  // (element, size) -> host memory it was given, kept
                                                               // for the next install of the same tree
    std::vector<std::pair<uint32_t, uint32_t>> writes_;        // guest writes into the image during one call
    // limit_module_writes: whether set, the ranges, and the writes of the routine running (outside its callbacks).
    bool limited_ = false;
    std::vector<std::pair<uint32_t, uint32_t>> module_state_, routine_writes_;
    void note_write(uint32_t begin, uint32_t end);
    void check_routine_writes(int i);
    bool watching_ = false;  // a callback or action runs: record its writes
    Running running_ = Running::Routine;
    int running_element_ = -1;  // the element whose callback runs, if one does
    // The string elements (those with a text buffer), found once per install of the tree.
    std::vector<const ElementState*> strings_;
    uint32_t wsprintf(Cpu::StubCall& call);
};

}  // namespace rig
