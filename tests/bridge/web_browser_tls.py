"""The bridge's web page in a real headless Chromium over HTTPS with basic
authentication: the browser trusts the test's CA through the NSS database of
its own HOME (as Chromium does on Linux), and sends the login on every
request of the page, its API calls and its stream.

usage: web_browser_tls.py URL AUTHORIZATION ROW_ID SCREENSHOT
  URL            the page, https://127.0.0.1:PORT/
  AUTHORIZATION  the Authorization header's value ("Basic ...")
  ROW_ID         the overview row of a device that answers ("row-GROUP-ADDRESS")
  SCREENSHOT     where to keep the picture

Exit status 0 when the page shows the device linked and its stream is live
with no console error, 1 with the fault on stderr, 77 when the browser
cannot be started.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_browser  # noqa: E402  (its helpers; exits 77 without Selenium)
from web_browser import badge, console_errors, fail, wait  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402


def main():
    url, authorization, row_id, screenshot = sys.argv[1:]
    d = web_browser.browser()
    try:
        # Before the first request: every request of this browser carries the login.
        d.execute_cdp_cmd("Network.enable", {})
        d.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                          {"headers": {"Authorization": authorization}})
        d.get(url)
        wait(d, 30, "the device linked on the overview", lambda d: badge(d, row_id)[0] == "linked")
        wait(d, 10, "the stream open", lambda d: d.find_element(By.ID, "connection")
             .get_attribute("data-state") == "live")
        if not d.current_url.startswith("https://"):
            fail(f"the page is not over TLS: {d.current_url}")
        errors = console_errors(d)
        if errors:
            fail(f"console errors: {errors}")
        os.makedirs(os.path.dirname(screenshot), exist_ok=True)
        d.save_screenshot(screenshot)
    finally:
        d.quit()


if __name__ == "__main__":
    main()
