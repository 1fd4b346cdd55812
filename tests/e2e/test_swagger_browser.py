"""The API viewer in a real browser: headless Chromium, driven by selenium, opens the viewer that
the real binary serves, renders the document, and runs GET /node through the service to a
stand-in core; the page loads without a console error. A screenshot is left at
build/swagger-ui.png."""
import json
import os
import shutil
import tempfile
import uuid

import pytest

from conftest import ROOT, base_config, launch
from stand_in_core import Core, send

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT = 30  # seconds for each step of the page

if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
    pytest.skip(f"{CHROMIUM} or {CHROMEDRIVER} is not installed (scripts/setup installs them)",
                allow_module_level=True)
webdriver = pytest.importorskip(
    "selenium.webdriver", reason="selenium is not installed (scripts/setup installs it)")
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.chrome.service import Service as DriverService  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


@pytest.fixture
def core():
    c = Core()
    yield c
    c.stop()


@pytest.fixture
def browser():
    profile = tempfile.mkdtemp(prefix="nimbrel-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1280,1800", f"--user-data-dir={profile}",
                     "--no-first-run", "--no-default-browser-check"]:
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        driver = webdriver.Chrome(service=DriverService(executable_path=CHROMEDRIVER),
                                  options=options)
        try:
            driver.set_page_load_timeout(WAIT)
            driver.set_script_timeout(WAIT)
            yield driver
        finally:
            driver.quit()  # ends the browser and its driver
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def wait_for(driver, condition, what):
    return WebDriverWait(driver, WAIT, poll_frequency=0.2).until(
        condition, message=f"{what} within {WAIT}s")


def test_the_viewer_renders_the_document_and_runs_a_query(service, database, core, browser):
    marker = f"stand-in core answer {uuid.uuid4().hex}"
    answer = json.dumps({"list": [{"id": "n-1", "name": "pump-7"}], "marker": marker}).encode()
    core.answer = lambda handler: send(
        handler, 200, [("Content-Type", "application/json; charset=utf-8")], answer)
    svc = launch(service(), base_config(database, Swagger=True, CoreAddress=core.address))
    screenshot = ROOT / "build" / "swagger-ui.png"
    screenshot.parent.mkdir(exist_ok=True)

    try:
        browser.get(f"{svc.url}/core/swagger/index.html")
        title = wait_for(browser, lambda d: d.find_elements(By.CSS_SELECTOR, ".info .title"),
                         "the document's title")[0]
        assert "定时转换名称" in title.text
        # The viewer as the page configured it.
        settings = browser.execute_script(
            "const c = window.ui.getConfigs(); return {url: c.url, deepLinking: c.deepLinking,"
            " docExpansion: c.docExpansion, depth: c.defaultModelsExpandDepth,"
            " persist: c.persistAuthorization};")
        assert settings == {"url": f"{svc.url}/core/swagger/doc.json", "deepLinking": True,
                            "docExpansion": "list", "depth": 1, "persist": False}

        # GET /node, expanded: its two parameters.
        operation = wait_for(browser, lambda d: [
            op for op in d.find_elements(By.CSS_SELECTOR, ".opblock.opblock-get")
            if op.find_elements(By.CSS_SELECTOR, '.opblock-summary-path[data-path="/node"]')],
            "the operation GET /node")[0]
        operation.find_element(By.CSS_SELECTOR, ".opblock-summary-control").click()
        rows = wait_for(browser, lambda d: operation.find_elements(
            By.CSS_SELECTOR, "tr[data-param-name]"), "the parameters of GET /node")
        assert [(r.get_attribute("data-param-name"), r.get_attribute("data-param-in"))
                for r in rows] == [("x-request-project", "header"), ("query", "query")]

        # Try it out with a sort on name, and execute.
        operation.find_element(By.CSS_SELECTOR, ".try-out__btn").click()
        field = wait_for(browser, lambda d: operation.find_elements(
            By.CSS_SELECTOR, 'tr[data-param-name="query"] input'), "the query field")[0]
        field.send_keys('{"sort":{"name":1}}')
        operation.find_element(By.CSS_SELECTOR, "button.execute").click()
        table = wait_for(browser, lambda d: [
            t for t in operation.find_elements(By.CSS_SELECTOR, ".live-responses-table")
            if marker in t.text], "the core's answer on the page")[0]
        status = table.find_element(By.CSS_SELECTOR, "tbody .response-col_status")
        assert status.text.strip() == "200"
    finally:
        try:
            browser.save_screenshot(str(screenshot))
        except WebDriverException:
            pass  # a browser that is gone: the failure above says why

    # The request went through the service, the sort rewritten to _name.
    assert core.query_texts() == ['{"sort":{"_name":1}}']

    severe = [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    assert severe == []
