#!/usr/bin/python3
"""Takes the live panel's screenshots in headless Chromium, 1500 pixels wide:

  docs/serve.png         the four modules in one window in a few telling states,
                         click areas outlined, the altimeter's left area under
                         the pointer (the page whole);
  docs/serve-narrow.png  the same page 400 pixels wide;
  docs/serve-panel.png   the example panel configuration served, its window
                         on its background, the AP key under the pointer (the
                         first screen, 1500 x 1000).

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
from selenium.webdriver.common.action_chains import ActionChains

rig, modules, out = (sys.argv[1:] + ["build/rig/gauge-rig", "build/modules", "docs/serve.png"][len(sys.argv) - 1:])[:3]
example = os.path.join(modules, "..", "examples", "Panel", "panel.cfg")


class Served:
    def __init__(self, *args):
        self.proc = subprocess.Popen([rig, "serve", *args, "--port", "0"], stdout=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().split(" at ")[1].split(" ")[0]

    def post(self, path, body):
        req = urllib.request.Request(self.url + path.lstrip("/"), json.dumps(body).encode(),
                                     {"Content-Type": "application/json"})
        return json.load(urllib.request.urlopen(req))

    def settle(self):
        # Every gauge in a few telling states: the autopilot's course and heading, HDG on, the AP key clicked;
        # the COM frequency stepped; the altimeter at 300 m; the glideslope pointer down.
        for gauge, token, value in [(0, 45, "45"), (0, 107, "269"), (0, 106, "1"), (1, 23, "123.45"),
                                    (2, 73, "300"), (2, 5, "1"), (3, 41, "20"), (3, 44, "1")]:
            self.post("/api/gauge/%d/variable" % gauge, {"token": token, "value": value})
        self.post("/api/gauge/0/click", {"x": 60, "y": 75})   # AP key: the simulator switches the autopilot on
        self.post("/api/gauge/1/click", {"x": 100, "y": 20})  # COM fraction up: 123.50

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def chromium(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--hide-scrollbars", "--window-size=1500,1000", "--user-data-dir=" + profile]:
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def save(driver, path):
    if not driver.save_screenshot(path):
        raise SystemExit("cannot write " + path)
    print("wrote", path)


def modules_alone(driver):
    served = Served(*[os.path.join(modules, n) for n in ["korrin.gau", "tesmar.gau", "pavlet.gau", "ombrel.gau"]])
    try:
        served.settle()
        driver.get(served.url)
        time.sleep(2)
        height = driver.execute_script("return document.documentElement.scrollHeight")
        driver.set_window_size(1500, height + 20)
        time.sleep(0.5)
        driver.find_element("id", "outline").click()
        ActionChains(driver).move_to_element(
            driver.find_element("css selector", '.placed[data-gauge="2"] .region[data-record="4"]')).perform()
        time.sleep(0.5)
        save(driver, out)
        narrow = out.replace(".png", "-narrow.png")
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 400, "height": 2400, "deviceScaleFactor": 1, "mobile": False})
        driver.refresh()
        time.sleep(2)
        save(driver, narrow)
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    finally:
        served.close()


def configuration(driver):
    served = Served(example)
    try:
        served.settle()
        driver.set_window_size(1500, 1000)
        driver.get(served.url)
        time.sleep(2)
        driver.find_element("id", "outline").click()
        ActionChains(driver).move_to_element(
            driver.find_element("css selector", '.placed[data-gauge="0"] .region[data-record="3"]')).perform()
        time.sleep(0.5)
        panel = out.replace(".png", "-panel.png")
        save(driver, panel)
    finally:
        served.close()


with tempfile.TemporaryDirectory() as profile:
    driver = chromium(profile)
    try:
        modules_alone(driver)
        configuration(driver)
    finally:
        driver.quit()
