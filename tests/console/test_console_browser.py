"""The console page in a real headless chromium, against the gateway, the
simulator and mosquitto: the table fills with the simulator's values,
follows its changes without a reload, shows a silent controller's error,
writes into its memory; on a non-loopback bind it is refused without the
token."""

import json
import os
import tempfile

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from processes import (Workdir, get, need, start_gateway, start_mosquitto, start_simulator, talven, wait_for)

SCREENSHOT = os.environ.get("TALVEN_CONSOLE_SCREENSHOT", "")


def gateway_config(sim_port, broker_port, listen, token_env=None):
    token = f'token_env = "{token_env}"\n' if token_env else ""
    return f"""
[gateway]
id = "plant"

[broker]
url = "mqtt://127.0.0.1:{broker_port}"

[[line]]
name = "press"
port = "{sim_port}"
timeout_ms = 300

[[unit]]
name = "cpu1"
line = "press"
address = "-C1"

[[group]]
name = "fast"
interval_ms = 100

[[tag]]
name = "pressure"
address = "D300"
type = "int16"
group = "fast"

[[tag]]
name = "setpoint"
address = "D301"
type = "int16"
writable = true
group = "fast"

[[tag]]
name = "valves"
address = "M0:4"
type = "bool"
group = "fast"

[console]
listen = "{listen}"
{token}"""


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = need("chromium")
    for argument in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--window-size=1400,1000",
                     "--user-data-dir=" + tempfile.mkdtemp(prefix="talven-chromium-")):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium's sandbox refuses to run as root
    return webdriver.Chrome(service=Service(need("chromedriver")), options=options)


@pytest.fixture(scope="module")
def plant():
    work = Workdir()
    driver = None
    try:
        broker = start_mosquitto(work)
        sim = start_simulator(work)
        talven("--port", sim.port_name, "write", "D300", "4321")
        gateway = start_gateway(work, "gateway", gateway_config(sim.port_name, broker, "127.0.0.1:0"))
        driver = browser()
        driver.get(gateway.url)
        yield work, sim, gateway, driver, broker
    finally:
        if driver is not None:
            driver.quit()
        work.close()


def texts(driver, selector):
    """The texts of the elements matching, read in one step in the page: it
    redraws rows as updates come, so elements found in one call may be gone
    in the next."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll(arguments[0]), (e) => e.innerText)", selector)


def text(driver, selector):
    found = texts(driver, selector)
    return found[0] if found else None


def cell(driver, tag, column):
    return text(driver, f'#tags tr[data-tag="{tag}"] .{column}')


def line_count(driver, column):
    return int(text(driver, f'#lines tr[data-line="press"] .{column}') or 0)


def memory(sim, address):
    out = json.loads(talven("--port", sim.port_name, "--format", "json", "read", address))
    return out["elements"][0]["signed"]


def test_table_shows_the_simulators_values_and_follows_them_without_a_reload(plant):
    work, sim, gateway, driver, _ = plant
    wait_for("pressure 4321", lambda: cell(driver, "pressure", "value") == "4321")
    assert cell(driver, "pressure", "quality") == "good"
    assert driver.find_element(By.ID, "live").text == "live"
    # The page stays the same page: a mark left in it survives the change.
    driver.execute_script("window.talvenMark = 'kept'")
    talven("--port", sim.port_name, "write", "D300", "-17")
    wait_for("pressure -17", lambda: cell(driver, "pressure", "value") == "-17")
    assert driver.execute_script("return window.talvenMark") == "kept"

    wait_for("requests counted", lambda: line_count(driver, "requests") > 0)
    # The frame view: the line's reads of D300, decoded next to their bytes.
    read = wait_for("a read of D300", lambda: [row for row in texts(driver, "#frames tbody tr.sent")
                                               if "word read\tD\t300" in row])
    assert "30 31 57 52 44 44 30 30 33 30 30" in read[0]  # "01WRDD00300"
    wait_for("the answer of -17", lambda: any("answer to word read\tD\t300" in row and "OK FFEF" in row
                                              for row in texts(driver, "#frames tbody tr.received")))


def test_a_write_from_the_page_lands_in_the_simulator(plant):
    work, sim, gateway, driver, _ = plant
    form = driver.find_element(By.CSS_SELECTOR, '#tags tr[data-tag="setpoint"] form.write')
    field = form.find_element(By.CSS_SELECTOR, "input.write-value")
    field.clear()
    field.send_keys("99999")
    form.find_element(By.CSS_SELECTOR, "button.write").click()
    result = form.find_element(By.CSS_SELECTOR, ".write-result")
    wait_for("refusal", lambda: "outside the int16 range" in result.text)
    assert memory(sim, "D301") == 0

    field.clear()
    field.send_keys("-555")
    form.find_element(By.CSS_SELECTOR, "button.write").click()
    wait_for("write result", lambda: result.text == "ok")
    assert memory(sim, "D301") == -555
    wait_for("setpoint -555", lambda: cell(driver, "setpoint", "value") == "-555")
    # Tags not writable have no write field.
    assert not driver.find_elements(By.CSS_SELECTOR, '#tags tr[data-tag="pressure"] form.write')


def test_a_silent_controller_turns_its_tags_bad_with_the_error(plant):
    work, sim, gateway, driver, _ = plant
    wait_for("good", lambda: cell(driver, "pressure", "quality") == "good")
    if SCREENSHOT:
        wait_for("frames", lambda: len(texts(driver, "#frames tbody tr")) >= 20)
        driver.save_screenshot(SCREENSHOT)
    sim.pause()
    try:
        wait_for("bad", lambda: cell(driver, "pressure", "quality") == "bad")
        assert "no answer" in cell(driver, "pressure", "error")
        wait_for("time-outs counted", lambda: line_count(driver, "timeouts") > 0)
        wait_for("a time-out in the frame view", lambda: any("no answer to" in row
                                                             for row in texts(driver, "#frames tbody tr.timeout")))
    finally:
        sim.resume()
    wait_for("good again", lambda: cell(driver, "pressure", "quality") == "good")
    assert cell(driver, "pressure", "error") == ""


def test_without_the_token_a_non_loopback_bind_refuses_the_page(plant):
    work, sim, _, driver, broker = plant
    env = dict(os.environ, TALVEN_TEST_CONSOLE_TOKEN="plant-floor-7f3a")
    gateway = start_gateway(work, "guarded", gateway_config(sim.port_name, broker, "127.0.0.2:0",
                                                            "TALVEN_TEST_CONSOLE_TOKEN"), env=env)
    assert gateway.url.startswith("http://127.0.0.2:")
    driver.get(gateway.url)
    assert "needs its token" in driver.find_element(By.TAG_NAME, "body").text
    assert not driver.find_elements(By.ID, "tags")
    status, _ = get(gateway.url + "api/tags")
    assert status == 401

    driver.get(gateway.url + "?token=wrong")
    assert "wrong token" in driver.find_element(By.TAG_NAME, "body").text
    driver.get(gateway.url + "?token=plant-floor-7f3a")
    assert driver.current_url == gateway.url  # the token left the address
    wait_for("pressure", lambda: cell(driver, "pressure", "quality") == "good")
