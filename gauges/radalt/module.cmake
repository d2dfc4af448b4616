add_gauge_module(pavlet radalt BUILD 0 DESCRIPTION "${GAUGE_DESCRIPTION}" PRODUCT "Quillon" BITMAPS 4096)
