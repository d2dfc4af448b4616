// The seven routines through which the host drives a gauge. Every module has
// the same shape; a gauge states only its records and where its standalone
// variable records are handed to the host.
#pragma once

#include "gauge_records.hpp"
#include "host_services.hpp"

namespace gauge {

// When a gauge's standalone variable records go to the host.
enum class VarTiming {
    // host_var_init after the elements in `initialize`, host_var_refresh after
    // the element update: callbacks see the previous update's values.
    AfterElements,
    // host_var_init before the elements are installed, host_var_refresh before
    // the element update: callbacks see this update's values.
    BeforeElements,
};

// G provides `static constexpr` members: `StaticImageElement* root`, `MouseRegion* regions`,
// `GaugeHeader* header`, `VarTiming timing`, and, for a gauge with standalone
// variable records, `VarRecord* vars[]` in the order they go to the host.
template <class G>
struct GaugeRoutines {
    static void init_vars() {
        if constexpr (requires { G::vars; })
            for (VarRecord* v : G::vars) host::var_init(v);
    }
    static void refresh_vars() {
        if constexpr (requires { G::vars; })
            for (VarRecord* v : G::vars) host::var_refresh(v);
    }
    static constexpr bool before = G::timing == VarTiming::BeforeElements;

    static u32 __stdcall query() { return host::elements_query(&G::root->header); }

    static void __stdcall install(u32 value) {
        if constexpr (before) init_vars();
        host::elements_install(&G::root->header, value);
        // The host filled the root's picture field during the call above.
        host::mouse_install(G::regions, G::header, G::root->image + 4);
        host::mouse_register(G::regions, G::header);
    }

    static void __stdcall initialize() {
        host::elements_initialize(&G::root->header);
        if constexpr (!before) init_vars();
    }

    static void __stdcall update() {
        if constexpr (before) refresh_vars();
        host::elements_update(&G::root->header);
        if constexpr (!before) refresh_vars();
    }

    static void __stdcall generate(u32 value) { host::elements_generate(&G::root->header, value); }
    static void __stdcall draw() { host::elements_draw(&G::root->header); }

    static void __stdcall kill() {
        host::mouse_unregister(G::regions, G::header);
        host::elements_release(&G::root->header);
    }
};

// A gauge header with the standard routines of G.
template <class G>
constexpr GaugeHeader make_gauge_header(const char* name, ElementHeader** root_list, u32 design_width) {
    using R = GaugeRoutines<G>;
    return GaugeHeader{kHeaderVersion, name, root_list, &R::query, &R::install, &R::initialize, &R::update,
                       &R::generate, &R::draw, &R::kill, 0, design_width, {}};
}

}  // namespace gauge
