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
    static constexpr unsigned var_count() {
        if constexpr (requires { G::vars; })
            return sizeof(G::vars) / sizeof(G::vars[0]);
        else
            return 0;
    }
    // Unrolled at compile time, so the list itself never lands in the module.
    template <unsigned I = 0>
    static void each_var(void (*service)(VarRecord*)) {
        if constexpr (I < var_count()) {
            service(G::vars[I]);
            each_var<I + 1>(service);
        }
    }
    static void init_vars() { each_var(host::var_init); }
    static void refresh_vars() { each_var(host::var_refresh); }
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
    return GaugeHeader{
        kHeaderVersion, name,     root_list, &R::query,    &R::install, &R::initialize, &R::update, &R::generate,
        &R::draw,       &R::kill, 0,         design_width, {}};
}

}  // namespace gauge
