add_gauge_module(korrin autopilot BUILD 0 DESCRIPTION "${GAUGE_DESCRIPTION}" PRODUCT "korrin"
                 BITMAPS 1000 2000 2003 2006 2009 2012 2018 2021)
