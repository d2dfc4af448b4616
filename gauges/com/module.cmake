add_gauge_module(tesmar com BUILD 0 DESCRIPTION "${GAUGE_DESCRIPTION}" PRODUCT "tesmar" BITMAPS 4096)
