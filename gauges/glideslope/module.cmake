add_gauge_module(ombrel glideslope BUILD 1 DESCRIPTION "Flight Simulator 98 Glideslope Indicator"
                 PRODUCT "ombrel" BITMAPS 4096 8192 8193)
