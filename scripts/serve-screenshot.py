#!/usr/bin/python3
"""Takes docs/serve.png: the live panel with the four gauges in one window in a
few telling states, in headless Chromium, its click areas outlined and the
altimeter's left area under the pointer (the page whole, 1500 pixels wide);
and docs/serve-narrow.png, the same page 400 pixels wide.

    scripts/serve-screenshot.py [build/rig/gauge-rig] [build/modules] [docs/serve.png]
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

rig, modules, out = (sys.argv[1:] + ["build/rig/gauge-rig", "build/modules", "docs/serve.png"][len(sys.argv) - 1:])[:3]
names = ["korrin.gau", "tesmar.gau", "pavlet.gau", "ombrel.gau"]
proc = subprocess.Popen([rig, "serve", *[os.path.join(modules, n) for n in names], "--port", "0"],
                        stdout=subprocess.PIPE, text=True)
url = proc.stdout.readline().split(" at ")[1].split(" ")[0]


def post(path, body):
    req = urllib.request.Request(url + path.lstrip("/"), json.dumps(body).encode(),
                                 {"Content-Type": "application/json"})
    return json.load(urllib.request.urlopen(req))


try:
    for gauge, token, value in [(0, 45, "45"), (0, 107, "269"), (0, 106, "1"), (1, 23, "123.45"),
                                (2, 73, "300"), (2, 5, "1"), (3, 41, "20"), (3, 44, "1")]:
        post("/api/gauge/%d/variable" % gauge, {"token": token, "value": value})
    post("/api/gauge/0/click", {"x": 60, "y": 75})    # AP key: the simulator switches the autopilot on
    post("/api/gauge/1/click", {"x": 100, "y": 20})   # COM fraction up: 123.50
    with tempfile.TemporaryDirectory() as profile:
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--hide-scrollbars", "--window-size=1500,1000", "--user-data-dir=" + profile]:
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            from selenium.webdriver.common.action_chains import ActionChains
            driver.get(url)
            time.sleep(2)
            height = driver.execute_script("return document.documentElement.scrollHeight")
            driver.set_window_size(1500, height + 20)
            time.sleep(0.5)
            driver.find_element("id", "outline").click()
            ActionChains(driver).move_to_element(
                driver.find_element("css selector", '.placed[data-gauge="2"] .region[data-record="4"]')).perform()
            time.sleep(0.5)
            driver.save_screenshot(out)
            narrow = out.replace(".png", "-narrow.png")
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": 400, "height": 2400, "deviceScaleFactor": 1, "mobile": False})
            driver.refresh()
            time.sleep(2)
            driver.save_screenshot(narrow)
            print("wrote", narrow)
        finally:
            driver.quit()
    print("wrote", out)
finally:
    proc.terminate()
    proc.wait(10)
