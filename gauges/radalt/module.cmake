add_gauge_module(pavlet radalt VERSION "1,0,0,0" DESCRIPTION "${GAUGE_DESCRIPTION}" PRODUCT "Quillon" BITMAPS 4096)
