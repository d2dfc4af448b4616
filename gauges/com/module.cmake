add_gauge_module(tesmar com VERSION "1,0,0,0" DESCRIPTION "${GAUGE_DESCRIPTION}" PRODUCT "tesmar" BITMAPS 4096)
