"""Drives the bridge's web page in a real headless Chromium (chromedriver and
Selenium of /usr/bin/python3) while a real kernel watches simulated devices.

usage: web_browser.py URL GROUP ADDRESS DISPLAY_FILE SCREENSHOTS CTL...
  URL           the page, http://127.0.0.1:PORT/
  GROUP ADDRESS the device that the test switches (the first of the list)
  DISPLAY_FILE  the group's "DisData.Dat", to see when the kernel rewrote it
  SCREENSHOTS   folder for web-overview.png, web-device.png, web-events.png,
                web-phone.png, web-dark.png
  CTL...        the command that sets the simulated device, without its
                last word ("utility=fail" and "utility=ok" are added)

Exit status 0 when every check holds, 1 with the faults on stderr, 77 when the
browser cannot be started (the caller skips then, with the reason).
"""
import os
import subprocess
import sys
import time

try:
    from selenium import webdriver
    from selenium.common.exceptions import (NoSuchElementException,
                                            StaleElementReferenceException,
                                            WebDriverException)
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as e:
    print(f"python3-selenium is missing: {e}", file=sys.stderr)
    sys.exit(77)

# The second device's name in the lists (web_browser_system_test.cpp).
NAME_WITH_MARKUP = 'Rack <b>"B"</b> & co'
ON_BATTERY_OFFSET = 16  # of the first record of "DisData.Dat"
# The display program's colours (common/model/device_state.cpp), as Chromium gives them.
COLOURS = {"linked": "rgba(102, 187, 106, 1)", "onBattery": "rgba(255, 202, 40, 1)"}


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def browser():
    o = Options()
    o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1200,800",
              "--disable-dev-shm-usage"):
        o.add_argument(a)
    try:
        return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
    except WebDriverException as e:
        print(f"Chromium does not start: {e.msg}", file=sys.stderr)
        sys.exit(77)


def on_battery_in_file(path):
    try:
        with open(path, "rb") as f:
            data = f.read(80)
        return len(data) == 80 and data[ON_BATTERY_OFFSET] != 0
    except OSError:
        return False


def badge(d, row_id):
    rows = d.find_elements(By.ID, row_id)
    if not rows:
        return None, None
    span = rows[0].find_element(By.CSS_SELECTOR, ".state")
    return span.get_attribute("data-state"), span.value_of_css_property("background-color")


def console_errors(d):
    return [e for e in d.get_log("browser") if e.get("level") == "SEVERE"]


def wait(d, seconds, what, condition):
    try:
        # The page draws its rows anew with every change: an element may go
        # between finding and reading it.
        return WebDriverWait(d, seconds, poll_frequency=0.05,
                             ignored_exceptions=(NoSuchElementException,
                                                 StaleElementReferenceException)).until(
            lambda d: condition(d))
    except Exception:
        fail(f"{what} within {seconds} s; page: {d.find_element(By.TAG_NAME, 'main').text!r}")


def read_all(d, what, selector, read):
    """What read gives of each element that selector finds, read again when the
    page drew the elements anew in between (at least one element)."""
    return wait(d, 5, what, lambda d: [read(e) for e in d.find_elements(By.CSS_SELECTOR, selector)])


def main():
    url, group, address, display, shots, *ctl = sys.argv[1:]
    os.makedirs(shots, exist_ok=True)
    row_id = f"row-{group}-{address}"
    d = browser()
    try:
        d.get(url)
        wait(d, 30, "the device linked on the overview", lambda d: badge(d, row_id)[0] == "linked")
        state, colour = wait(d, 5, "the badge", lambda d: badge(d, row_id))
        if colour != COLOURS["linked"]:
            fail(f"linked shows in {colour}, not {COLOURS['linked']}")
        wait(d, 5, "the stream open", lambda d: d.find_element(By.ID, "connection")
             .get_attribute("data-state") == "live")
        # A name with markup in it is shown as the text it is.
        names = read_all(d, "the device names", "tr.device td a", lambda a: a.text)
        if NAME_WITH_MARKUP not in names:
            fail(f"the name {NAME_WITH_MARKUP!r} is not shown as text: {names}")
        if d.find_elements(By.CSS_SELECTOR, "tr.device b"):
            fail("a name's markup became an element of the page")
        d.save_screenshot(os.path.join(shots, "web-overview.png"))

        # The utility fails: the page must follow the display file within 2 s.
        subprocess.run(ctl + ["utility=fail"], check=True, capture_output=True)
        deadline = time.monotonic() + 30
        while not on_battery_in_file(display):
            if time.monotonic() > deadline:
                fail("the kernel never wrote the device on battery")
            time.sleep(0.02)
        rewritten = time.monotonic()
        wait(d, 5, "on battery on the overview", lambda d: badge(d, row_id)[0] == "onBattery")
        shown = time.monotonic() - rewritten
        print(f"on battery shown {shown:.2f} s after the display file was rewritten")
        if shown > 2.0:
            fail(f"on battery shown only {shown:.2f} s after the display file was rewritten")
        state, colour = wait(d, 5, "the badge", lambda d: badge(d, row_id))
        if colour != COLOURS["onBattery"]:
            fail(f"on battery shows in {colour}, not {COLOURS['onBattery']}")
        text = wait(d, 5, "the row", lambda d: d.find_element(By.ID, row_id).text)
        if "on battery" not in text:
            fail(f"the row does not say on battery: {text!r}")
        # The worst state first: the device on battery heads its group.
        first = wait(d, 5, "the first row", lambda d: d.find_element(
            By.CSS_SELECTOR, f"#group-{group} tbody tr").get_attribute("id"))
        if first != row_id:
            fail("the device on battery is not first in its group")

        # The device view draws the day's series (the kernel logs every
        # third visit at first: reload until the log has samples).
        device_url = f"{url}#/device/{group}/{address}"
        deadline = time.monotonic() + 40
        d.get(device_url)
        while True:
            try:
                WebDriverWait(d, 2, poll_frequency=0.1,
                              ignored_exceptions=(StaleElementReferenceException,)).until(
                    lambda d: any(int(p.get_attribute("data-points") or 0) > 0
                                  for p in d.find_elements(By.CSS_SELECTOR, "#chart-volts polyline")))
                break
            except Exception:
                if time.monotonic() > deadline:
                    fail("the chart never drew a sample: "
                         + d.find_element(By.ID, "history-note").text)
                d.refresh()
        series = read_all(d, "the chart's series", ".chart polyline",
                          lambda p: p.get_attribute("data-series"))
        for name in ("inputVoltage", "outputVoltage", "load", "charge", "temperature"):
            if name not in series:
                fail(f"the chart lacks the series {name}: {series}")
        wait(d, 5, "the device's state in its view",
             lambda d: d.find_element(By.ID, "device-state").get_attribute("data-state")
             == "onBattery")
        d.save_screenshot(os.path.join(shots, "web-device.png"))

        # The events list takes each new event from the stream: the utility
        # comes back (the kernel's quiet start is over once the device logs).
        d.get(url + "#/events")
        wait(d, 10, "the events list", lambda d: d.find_element(By.ID, "event-list")
             .find_elements(By.TAG_NAME, "tr") or d.find_element(By.ID, "no-events").is_displayed())
        subprocess.run(ctl + ["utility=ok"], check=True, capture_output=True)
        wait(d, 30, "the utility's return in the events list without a reload", lambda d: any(
            address in row.text for row in d.find_element(By.ID, "event-list")
            .find_elements(By.TAG_NAME, "tr")))
        d.save_screenshot(os.path.join(shots, "web-events.png"))

        # A phone: one column, nothing wider than the screen.
        d.set_window_size(390, 844)
        d.get(url)
        wait(d, 10, "the overview at phone width", lambda d: badge(d, row_id)[0] is not None)
        width = d.execute_script("return document.documentElement.scrollWidth")
        inner = d.execute_script("return window.innerWidth")
        if width > inner:
            fail(f"at phone width the page is {width} px wide in a window of {inner} px")
        display = wait(d, 5, "a cell", lambda d: d.find_element(
            By.XPATH, f"//tr[@id='{row_id}']/td").value_of_css_property("display"))
        if display != "flex":
            fail("the device rows are not cards at phone width")
        d.save_screenshot(os.path.join(shots, "web-phone.png"))

        # The dark theme, as a system set to dark asks for it.
        d.set_window_size(1200, 800)
        d.execute_cdp_cmd("Emulation.setEmulatedMedia",
                          {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        d.get(url)
        wait(d, 10, "the overview in the dark", lambda d: badge(d, row_id)[0] is not None)
        background = d.find_element(By.TAG_NAME, "body").value_of_css_property("background-color")
        if background != "rgba(20, 23, 28, 1)":
            fail(f"the dark theme's background is {background}")
        d.save_screenshot(os.path.join(shots, "web-dark.png"))

        errors = console_errors(d)
        if errors:
            fail(f"console errors: {errors}")

        # Without its stream the page polls the status with its ETag.
        d.execute_cdp_cmd("Network.enable", {})
        d.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/api/v1/stream*"]})
        d.get(url)
        wait(d, 10, "the page polling without its stream", lambda d: d.find_element(
            By.ID, "connection").get_attribute("data-state") == "polling")
        subprocess.run(ctl + ["utility=fail"], check=True, capture_output=True)
        wait(d, 30, "on battery again by polling", lambda d: badge(d, row_id)[0] == "onBattery")
        bad = [e for e in console_errors(d) if "api/v1/stream" not in e.get("message", "")]
        if bad:
            fail(f"console errors while polling: {bad}")
    finally:
        d.quit()
    print("web page checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
