// The host's own checks catch a module that breaks the interface: text past
// its buffer, writes into records, malformed region lists.
#include <functional>

#include "common/text.hpp"
#include "gauge_fixture.hpp"

namespace rig::testing {
namespace {

namespace L = layout;

TEST(HostChecks, TextPastItsBufferIsReported) {
    // Shrink korrin's course readout to one character: "045" no longer fits.
    auto host = load("korrin");
    host->install(0);
    const uint32_t course = host->elements().at(1).address;
    host->kill();
    // With room for one character and its NUL, the three digits for 45.0 run over the end. The
    // change has to be in place before the next install, so that the host works with the new
    // limit.
    host->cpu().write_u32(course + L::kStringMaxChars, 1);
    host->set(45, 45.0);
    host->install(0);
    host->initialize();
    try {
        host->update();
        FAIL() << "no error";
    } catch (const HostError& e) {
        EXPECT_NE(std::string(e.what()).find("wrote past its text buffer"), std::string::npos) << e.what();
    }
}

TEST(HostChecks, WritesIntoRecordsAreReported) {
    auto host = load("ombrel");
    host->first_frame();
    // A stand-in action: mov dword [addr], value; mov eax, 0; ret 8
    const uint32_t code = 0x60000000;
    host->cpu().map(code, 0x1000, false, true);
    auto action_writing = [&](uint32_t addr, uint32_t value) {
        // The counter is static, so it keeps its value between calls and gives each stub its own
        // place: the first three land at 0x60000000, 0x60000040 and 0x60000080. A stub takes 18 of
        // its 64 bytes.
        static uint32_t slot = 0;
        const uint32_t at = code + 0x40 * slot++;
        std::vector<uint8_t> bytes = {0xC7, 0x05};
        for (uint32_t v : {addr, value})
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        // The action returns 0 in EAX and pops its two 4-byte arguments itself; another count
        // after 0xC2 would leave the caller's stack pointer wrong.
        for (uint8_t b : {0xB8, 0, 0, 0, 0, 0xC2, 8, 0}) bytes.push_back(b);
        host->cpu().write(at, bytes);
        return at;
    };
    const uint32_t scale = host->elements().at(1).address;
    // Read after the first frame and used to build the two flag rows, so that they leave the other
    // bits as they are. The XOR flips bit 30 whatever it holds now.
    const uint32_t flags = host->cpu().read_u32(scale + L::kElemImageFlags);
    struct Row {
        std::string name;
        uint32_t addr, value;
        std::string phrase;  // empty: allowed
    } rows[] = {
        {"gauge header", host->gauge_header() + L::kHeaderDesignWidth, 99, "a record it may not change"},
        {"element position", scale + L::kElemX, 5, "a record it may not change"},
        {"image_flags beyond bit 30", scale + L::kElemImageFlags, flags | 1, "only bit 30 may change"},
        {"bit 30 of image_flags outside a slider callback", scale + L::kElemImageFlags, flags ^ 0x40000000u,
         "only a slider callback may change it"},
        // The host's own memory is read-only for module code: the write itself faults.
        {"the host's picture record", host->cpu().read_u32(host->root() + L::kImageField), 0,
         "the host's memory (picture records, a click's point), which module code may not write"},
        {"the host's service table", host->cpu().read_u32(host->import_table() + 4) + 0x6C, 0,
         "the host's service table, which module code may not write"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint32_t before = host->cpu().read_u32(row.addr);
        std::string error;
        // The record rows are caught by the host's own check, the last two by the CPU when the
        // write faults. Catching std::runtime_error takes in both, and the phrase then tells which
        // rule was named.
        try {
            host->call_action(action_writing(row.addr, row.value));
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        if (row.phrase.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(row.phrase), std::string::npos) << error;
        // One host serves the whole table, so the old word goes back before the next row;
        // otherwise the design width of 99 would still be in the header while the element position
        // is tested.
        host->cpu().write_u32(row.addr, before);
    }
}

// The bitmaps (.rsrc) are read-only: a callback that writes into them is stopped
// at the write, and the report names the address and the callback.
TEST(HostChecks, ACallbackWritingIntoTheBitmapsIsReported) {
    auto host = load("ombrel");
    host->first_frame();
    const Section* rsrc = nullptr;
    for (const Section& s : host->image().sections)
        if (s.name == ".rsrc") rsrc = &s;
    ASSERT_NE(rsrc, nullptr);
    const uint32_t target = host->base() + rsrc->rva + 0x40;
    // The cover's icon callback, replaced: mov dword [target], 0; fldz; ret 4
    const uint32_t code = 0x60000000;
    host->cpu().map(code, 0x1000, false, true);
    std::vector<uint8_t> bytes = {0xC7, 0x05};
    // The 0u keeps both entries uint32_t; a plain 0 would be an int, and the loop's braced list
    // needs one common type to compile.
    for (uint32_t v : {target, 0u})
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    // An icon callback leaves its result in ST0, here 0.0 from fldz, and pops one 4-byte argument,
    // against the 8 bytes of an action or a string callback.
    bytes.insert(bytes.end(), {0xD9, 0xEE, 0xC2, 0x04, 0x00});
    host->cpu().write(code, bytes);
    const int cover = 3;
    host->kill();
    host->cpu().write_u32(host->elements().at(cover).address + L::kIconCallback, code);
    host->install(0);
    try {
        host->call_icon_callback(cover);
        FAIL() << "no error";
    } catch (const EmulationError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("write to read-only memory at " + printf_string("0x%08x", target)), std::string::npos)
            << what;
        EXPECT_NE(what.find("icon callback of element 3"), std::string::npos) << what;
    }
}

TEST(HostChecks, OnlyAStringCallbackWritesItsOwnTextBuffer) {
    auto host = load("korrin");
    host->set(45, 45.0);
    host->first_frame();
    const ElementState& course = host->elements().at(1);
    const uint32_t code = 0x60000000;
    host->cpu().map(code, 0x1000, false, true);
    // With max_chars 3 the text takes offsets 0 to 2 and the NUL offset 3, so max_chars + 1 is
    // offset 4, the first byte past the buffer. The addresses hold until an update moves the
    // buffer, and none runs before the calls below.
    struct Row {
        uint32_t addr;
        std::string phrase;
    } rows[] = {
        {course.text_buffer, "wrote into the text buffer of the string element at"},
        {course.text_buffer + course.max_chars + 1, "wrote past the text buffer of the string element at"},
    };
    uint32_t at = code;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.phrase);
        // mov byte [addr], 'X'; xor eax, eax; ret 8
        std::vector<uint8_t> bytes = {0xC6, 0x05};
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(row.addr >> (8 * i)));
        bytes.insert(bytes.end(), {'X', 0x31, 0xC0, 0xC2, 0x08, 0x00});
        host->cpu().write(at, bytes);
        try {
            host->call_action(at);
            ADD_FAILURE() << "accepted";
        } catch (const HostError& e) {
            EXPECT_NE(std::string(e.what()).find(row.phrase), std::string::npos) << e.what();
        }
        at += 0x40;
    }
}

// Two stubs differ in the table offset and the first argument. Offset 0x90 sends an event and is
// accepted, and the one entry in the event log shows it went through; offset 0x70 must be refused,
// though that service takes two arguments just the same.
TEST(HostChecks, ActionsMaySendEventsButCallNoOtherService) {
    auto host = load("ombrel");
    host->first_frame();
    const uint32_t code = 0x60000000;
    host->cpu().map(code, 0x1000, false, true);
    // mov eax, [services]; push 1; push <arg>; call [eax + offset32]; xor eax, eax; ret 8
    auto action_calling = [&](uint32_t at, uint8_t offset, uint32_t arg) {
        std::vector<uint8_t> bytes = {0xA1};
        const uint32_t services = host->import_table() + 4;
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(services >> (8 * i)));
        // Arguments go on the stack from last to first: the 1 is pushed before arg, so the service
        // sees (arg, 1). The stub does not adjust the stack after the call, so it counts on the
        // service popping both.
        bytes.insert(bytes.end(), {0x6A, 0x01, 0x68});
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(arg >> (8 * i)));
        bytes.insert(bytes.end(), {0xFF, 0x90, offset, 0x00, 0x00, 0x00, 0x31, 0xC0, 0xC2, 0x08, 0x00});
        host->cpu().write(at, bytes);
        return at;
    };
    host->clear_logs();
    host->call_action(action_calling(code, 0x90, 65580));
    ASSERT_EQ(host->events().size(), 1u);
    EXPECT_EQ(host->events()[0].event_id, 65580u);
    try {
        host->call_action(action_calling(code + 0x40, 0x70, host->root()));  // host_elements_generate
        FAIL() << "no error";
    } catch (const HostError& e) {
        EXPECT_NE(std::string(e.what()).find("may only send events"), std::string::npos) << e.what();
    }
}

// Each row spoils one record of a list the host has accepted before, and the next install must
// refuse it. The install at the end must succeed, which shows that the records were put back and
// that the refusals left nothing to block a later install.
TEST(HostChecks, MalformedRegionListsAreRejectedOnRegister) {
    auto host = load("ombrel");
    host->install(0);
    const uint32_t list = host->regions().at(0).address;
    const uint32_t routine = host->cpu().read_u32(host->gauge_header() + L::routine_offset(0));  // inside the module
    host->kill();
    struct Change {
        uint32_t offset, value;
    };
    // Record 0 opens a group and record 1 closes it, so one changed word is often enough. Turned
    // into an action region, record 1 has neither event nor action; turned into the end of list,
    // it comes while record 0's group is still open.
    struct Row {
        std::string name;
        uint32_t record;
        std::vector<Change> changes;
        std::string phrase;
    } rows[] = {
        {"unknown kind", 1, {{L::kRegionKind, 9}}, "unknown kind 9"},
        {"group end with a box", 1, {{L::kRegionWidth, 4}}, "holds only its kind and cursor -1"},
        {"end of list inside a group", 1, {{L::kRegionKind, L::kEndOfList}}, "end of list inside an open group"},
        {"action region without trigger", 1, {{L::kRegionKind, L::kActionRegion}}, "without event or action"},
        {"action region with both triggers",
         1,
         {{L::kRegionKind, L::kActionRegion},
          {L::kRegionMask, 0x20000000},
          {L::kRegionEvent, 65580},
          {L::kRegionAction, routine}},
         "carries both an event and an action"},
        {"list opens with an action", 0, {{L::kRegionKind, L::kActionRegion}}, "must open with a group begin"},
        {"last word set", 0, {{L::kRegionZero, 1}}, "last word is not 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint32_t at = list + row.record * L::kRegionSize;
        const auto before = host->cpu().read(at, L::kRegionSize);
        for (const Change& c : row.changes) host->cpu().write_u32(at + c.offset, c.value);
        try {
            host->install(0);
            // Lets the loop go on, unlike FAIL, so that the record is still restored below.
            ADD_FAILURE() << "accepted";
        } catch (const HostError& e) {
            EXPECT_NE(std::string(e.what()).find(row.phrase), std::string::npos) << e.what();
        }
        host->cpu().write(at, before);
    }
    host->install(0);
    EXPECT_TRUE(host->regions_registered());
}

// Stand-in string callbacks, assembled here, each breaking one rule the host
// enforces around a callback; the first keeps them all. Each ends as a real
// callback does: a result in ST0, its 8-byte argument popped.
struct Code {
    std::vector<uint8_t> b;
    Code& bytes(std::initializer_list<uint8_t> v) {
        b.insert(b.end(), v);
        return *this;
    }
    Code& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    // Loads the word stored at addr, not addr itself, so that a record's text field yields the
    // current buffer address. The instruction is five bytes long, which the jump in a later test
    // counts on.
    Code& load_eax(uint32_t addr) { return bytes({0xA1}).u32(addr); }  // mov eax, [addr]
    // Relies on EAX from an earlier load_eax and does not change it, so several puts can follow
    // one load.
    Code& put(uint32_t offset, uint8_t v) {
        return bytes({0xC6, 0x80}).u32(offset).bytes({v});
    }  // mov byte [eax+offset], v
    Code& push(uint32_t v) { return bytes({0x68}).u32(v); }
    Code& call_at(uint32_t slot) { return bytes({0xFF, 0x15}).u32(slot); }            // call [slot]
    Code& call_eax_plus(uint32_t offset) { return bytes({0xFF, 0x90}).u32(offset); }  // call [eax+offset]
    Code& end() { return bytes({0xD9, 0xE8, 0xC2, 0x08, 0x00}); }                     // fld1; ret 8
};

TEST(HostChecks, EachRuleAroundAStringCallbackHasItsOwnCheck) {
    struct Target {
        Host& host;
        uint32_t element, text, max_chars;
    };
    struct Row {
        std::string name;
        bool watch_writes;
        std::function<Code(const Target&)> code;
        std::string phrase;  // empty: keeps every rule
    } rows[] = {
        {"keeps every rule", true,
         [](const Target& t) { return Code().load_eax(t.element + L::kStringText).put(0, 'A').put(1, 0).end(); }, ""},
        {"a guard byte behind its buffer changed (write watch off)", false,
         [](const Target& t) {
             return Code().load_eax(t.element + L::kStringText).put(0, 0).put(t.max_chars + 1, 'X').end();
         },
         "wrote past its text buffer: 3 characters and the NUL (guard byte 0 changed)"},
        {"no NUL within max_chars + 1 bytes", true,
         [](const Target& t) {
             Code c;
             c.load_eax(t.element + L::kStringText);
             // The bound is inclusive: with max_chars 3 this fills offsets 0 to 3, the NUL's place
             // among them, and stops short of the guard bytes, so the missing NUL is the breach
             // reported.
             for (uint32_t i = 0; i <= t.max_chars; ++i) c.put(i, 'X');
             return c.end();
         },
         "without a closing NUL"},
        {"a guard byte rewritten with its own value", true,
         [](const Target& t) {
             // Writing back the value already there leaves nothing for a comparison to find, so it
             // takes the write watch to report this row.
             const uint8_t guard = t.host.cpu().read(t.text + t.max_chars + 1, 1).at(0);
             return Code().load_eax(t.element + L::kStringText).put(0, 0).put(t.max_chars + 1, guard).end();
         },
         "wrote past its text buffer (at "},
        {"wsprintfA into the module's own memory (write watch off)", false,
         [](const Target& t) {
             Host& h = t.host;
             uint32_t read_only = 0;
             for (const Section& s : h.image().sections)
                 if (!s.writable()) read_only = h.base() + s.rva;
             const uint32_t name = h.cpu().read_u32(h.gauge_header() + L::kHeaderName);
             const uint32_t slot = h.base() + h.image().imports.at(0).slot_rva;
             // Pushed from last to first, this is wsprintfA(read_only, name). The name, korrin,
             // has no percent sign, so no further arguments are read.
             return Code()
                 .push(name)
                 .push(read_only)
                 .call_at(slot)
                 .bytes({0x83, 0xC4, 0x08})
                 .end();  // cdecl: add esp, 8
         },
         "which is no host text buffer: a module formats text only into the buffer the host gave its string element"},
        {"a host service called from the callback", true,
         [](const Target& t) {
             return Code()
                 .push(t.host.root())
                 .load_eax(t.host.import_table() + L::kImportServices)
                 .call_eax_plus(0x74)  // host_elements_draw
                 .end();
         },
         "a callback, which may call no host service"},
    };
    constexpr uint32_t kCode = 0x60000000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto host = load("korrin", {.watch_writes = row.watch_writes});
        host->set(45, 45.0);
        host->install(0);
        // A copy, not a reference, because a kill and another install follow.
        const ElementState course = host->elements().at(1);
        host->kill();
        host->cpu().map(kCode, 0x1000, false, true);
        host->cpu().write_u32(course.address + L::kStringCallback, kCode);
        host->install(0);
        host->initialize();
        // The page is still empty during install and initialize, which works because the string
        // callback first runs in update. The code is built this late so that a row can read guard
        // bytes from the live buffer.
        host->cpu().write(kCode, row.code({*host, course.address, course.text_buffer, course.max_chars}).b);
        std::string error;
        try {
            host->update();
        } catch (const HostError& e) {
            error = e.what();
        }
        if (row.phrase.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(host->elements().at(1).text, "A");
        } else {
            EXPECT_NE(error.find(row.phrase), std::string::npos) << error;
        }
    }
}


// A host may hand a string callback its text buffer at a new address on any
// call, and the rig does so on every call but the first after install. The
// course readout as shipped reads the address afresh each time; a stand-in
// that keeps the address of its first call writes where no buffer is on its
// second.
TEST(HostChecks, AStringCallbackThatKeepsItsFirstTextAddressIsCaught) {
    auto host = load("korrin");
    host->set(45, 45.0);
    host->first_frame();
    const uint32_t course = host->elements().at(1).address;
    const uint32_t first = host->elements().at(1).text_buffer;
    host->set(45, 46.0);
    host->update();
    EXPECT_NE(host->elements().at(1).text_buffer, first);
    EXPECT_EQ(host->cpu().read_u32(course + L::kStringText), host->elements().at(1).text_buffer);
    EXPECT_EQ(host->elements().at(1).text, "046");

    // mov eax, [kept]; test eax, eax; jnz +10; mov eax, [text]; mov [kept], eax; then "A" and its NUL.
    constexpr uint32_t kCode = 0x60000000, kKept = 0x61000000;
    host->cpu().map(kCode, 0x1000, false, true);
    host->cpu().map(kKept, 0x1000, true, false);
    // The jump of 0x0A skips two five-byte instructions, the load of the text field and the store
    // to kKept. On either path EAX ends up holding the kept address.
    Code keeper = Code().load_eax(kKept).bytes({0x85, 0xC0, 0x75, 0x0A}).load_eax(course + L::kStringText);
    keeper.bytes({0xA3}).u32(kKept).put(0, 'A').put(1, 0).end();
    host->cpu().write(kCode, keeper.b);
    host->kill();
    host->cpu().write_u32(course + L::kStringCallback, kCode);
    host->install(0);
    host->initialize();
    host->update();
    EXPECT_EQ(host->elements().at(1).text, "A") << "its first call writes the buffer it was handed";
    try {
        host->update();
        ADD_FAILURE() << "accepted";
    } catch (const HostError& e) {
        EXPECT_NE(std::string(e.what()).find("string callback of element 1 wrote into the place its text buffer had "
                                             "before the host moved it"),
                  std::string::npos)
            << e.what();
    }
}

// Whose text buffer a write went to is told by the element, not by the
// callback's name: to the callback of element 10 or 11, the buffer of element 1
// is another element's. Korrin's root lists its four strings and seven icons;
// reordered so that strings are elements 1, 9, 10 and 11, a stand-in string
// callback writes one byte into or just past a buffer.
TEST(HostChecks, ATextBufferIsItsOwnOnlyToItsElementsCallback) {
    // Indexes count in the reordered tree. With the watch off a breach shows only in changed guard
    // bytes, so both of those rows write past the text; the 3 and 7 characters are the limits of
    // elements 1 and 11.
    struct Row {
        bool watch_writes;
        int caller, target;
        bool past;           // into the guard bytes rather than the text
        std::string phrase;  // "@" stands for the target element's address
    } rows[] = {
        {true, 11, 1, false,
         "string callback of element 11 wrote into the text buffer of the string element at @ (at "},
        {true, 10, 1, true, "string callback of element 10 wrote past the text buffer of the string element at @ (at "},
        {false, 11, 1, true,
         "string callback of element 11 wrote past the text buffer of the string element at @: 3 characters"},
        {true, 1, 11, false, "string callback of element 1 wrote into the text buffer of the string element at @ (at "},
        {true, 11, 11, true, "string callback of element 11 wrote past its text buffer (at "},
        {false, 11, 11, true, "string callback of element 11 wrote past its text buffer: 7 characters"},
    };
    constexpr uint32_t kCode = 0x60000000;
    for (const Row& row : rows) {
        SCOPED_TRACE("callback of element " + std::to_string(row.caller) + (row.past ? " past" : " into") +
                     " the buffer of element " + std::to_string(row.target) +
                     (row.watch_writes ? "" : " (write watch off)"));
        auto host = load("korrin", {.watch_writes = row.watch_writes});
        host->set(45, 45.0);
        host->install(0);
        const uint32_t children = host->cpu().read_u32(host->elements().at(0).address + L::kElemChildren);
        std::vector<uint32_t> strings, icons;
        for (size_t i = 1; i < host->elements().size(); ++i)
            (host->elements()[i].kind == L::kString ? strings : icons).push_back(host->elements()[i].address);
        ASSERT_EQ(strings.size(), 4u);
        ASSERT_EQ(icons.size(), 7u);
        std::vector<uint32_t> order = {strings[0]};
        order.insert(order.end(), icons.begin(), icons.end());
        order.insert(order.end(), strings.begin() + 1, strings.end());
        host->kill();
        // The same eleven words are rewritten in a new order, so the word that ends the child list
        // stays where it is.
        for (size_t i = 0; i < order.size(); ++i)
            host->cpu().write_u32(children + 4 * static_cast<uint32_t>(i), order[i]);
        host->install(0);
        for (int i : {1, 9, 10, 11}) ASSERT_EQ(host->elements().at(i).kind, L::kString) << i;
        // Read after the reordered install, when the numbers have their new meaning, and copied
        // because another kill and install follow.
        const ElementState caller = host->elements().at(row.caller), target = host->elements().at(row.target);
        host->kill();
        host->cpu().map(kCode, 0x1000, false, true);
        host->cpu().write_u32(caller.address + L::kStringCallback, kCode);
        host->install(0);
        host->initialize();
        // Its own text stays closed; then the byte into or past the target's text.
        host->cpu().write(kCode, Code()
                                     .load_eax(caller.address + L::kStringText)
                                     .put(0, 0)
                                     .load_eax(target.address + L::kStringText)
                                     .put(row.past ? target.max_chars + 1 : 0, 'X')
                                     .end()
                                     .b);
        std::string error;
        try {
            host->update();
        } catch (const HostError& e) {
            error = e.what();
        }
        std::string phrase = row.phrase;
        if (const auto at = phrase.find('@'); at != std::string::npos) phrase.replace(at, 1, hex(target.address));
        EXPECT_NE(error.find(phrase), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace rig::testing
