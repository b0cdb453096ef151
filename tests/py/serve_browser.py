#!/usr/bin/python3
"""The explorer in a real browser: Debian's chromium, headless, driven by python3-selenium.

    serve_browser.py --tool DAT_TOOL --make-sample MAKE_SAMPLE --out FOLDER [--docs FOLDER]

Writes the sample (make-sample, then a store of portal.dat and portal-patch.dat), serves it on a
free port of 127.0.0.1 and opens each kind of page: the texture decodes, the sound has a
duration, the map shows tiles and a click on it reaches a landblock's page, search finds a spell
by a word of its name, the diff of portal.dat against portal-patch.dat names the spell fields
that changed. No page may log a console error or request anything outside the server. The main
pages are saved as screenshots into FOLDER (and into --docs, for the README). Exits 1 on the
first failed check.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

WAIT = 30


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def run(*args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL)


def make_sample(tool, make_sample_tool, folder):
    run(make_sample_tool, folder, cwd=folder)
    run(tool, "store", "init", "versions", cwd=folder)
    run(tool, "store", "add", "versions", "portal.dat", "--label", "portal-v1", cwd=folder)
    run(tool, "store", "add", "versions", "portal-patch.dat", "--label", "portal-v2", cwd=folder)
    run(tool, "sql", "portal.dat", "-o", "portal.sqlite", cwd=folder)


def as_js(value):
    """A value as the page's JSON.stringify shows it: a whole float without its ".0"."""
    return json.dumps(int(value) if isinstance(value, float) and value.is_integer() else value, ensure_ascii=False)


def api(address, path):
    with urllib.request.urlopen(address + path.lstrip("/")) as answer:
        return json.load(answer)


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1280,900", "--autoplay-policy=no-user-gesture-required",
                 "--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-default-apps", "--disable-extensions"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class Pages:
    def __init__(self, driver, address, shots):
        self.driver = driver
        self.address = address
        self.shots = shots
        self.requests = []

    def open(self, path):
        self.driver.get(self.address + path.lstrip("/"))

    def wait(self, condition, what):
        try:
            return WebDriverWait(self.driver, WAIT).until(lambda d: condition(d))
        except Exception:  # the timeout, or a script error while waiting
            fail(f"{what} (on {self.driver.current_url})")

    def text(self):
        return self.driver.find_element(By.TAG_NAME, "main").text

    def shot(self, name):
        for folder in self.shots:
            os.makedirs(folder, exist_ok=True)
            self.driver.save_screenshot(os.path.join(folder, f"{name}.png"))

    def logs(self):
        """Fails on a console error; keeps every URL the page requested."""
        errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        check(not errors, f"console errors: {errors}")
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                self.requests.append(message["params"]["request"]["url"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--make-sample", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--docs", help="also save the screenshots here (docs/explorer)")
    args = parser.parse_args()
    args.tool, args.make_sample = os.path.abspath(args.tool), os.path.abspath(args.make_sample)

    with tempfile.TemporaryDirectory() as folder:
        make_sample(args.tool, args.make_sample, folder)
        served = ["portal.dat", "portal-patch.dat", "world.dat", "cell.dat", "portal.sqlite", "versions"]
        server = subprocess.Popen([args.tool, "serve", *served, "--port", "0", "-j", "2"], cwd=folder,
                                  stdout=subprocess.PIPE, text=True)
        address = server.stdout.readline().strip()
        check(address.startswith("http://127.0.0.1:"), f"serve printed {address!r}")
        driver = browser()
        try:
            pages = Pages(driver, address, [args.out] + ([args.docs] if args.docs else []))
            visit(pages, address)
        finally:
            driver.quit()
            server.send_signal(signal.SIGTERM)
            check(server.wait(timeout=30) == 0, "serve did not end with status 0 on SIGTERM")
        outside = [u for u in pages.requests if not u.startswith(address) and not u.startswith("data:")]
        check(not outside, f"requests outside the server: {outside}")
        check(len(pages.requests) > 20, f"the performance log saw only {pages.requests}")
    print("ok")


def visit(pages, address):
    d = pages.driver

    pages.open("/")
    pages.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, ".card table")) >= 4, "home shows each container's meta")
    check("portal-patch.dat" in pages.text() and "versions" in pages.text(), "home names the containers and the store")
    check("A database sql wrote: search only" in pages.text(), "home tells the database sql wrote")
    pages.shot("home")
    pages.logs()

    pages.open("/entries?c=0")
    pages.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#entries tbody tr"), "the entries table")
    textures = [f for f in d.find_elements(By.CSS_SELECTOR, ".facet") if f.text.startswith("Texture")]
    check(textures, "a Texture facet")
    textures[0].click()
    pages.wait(lambda d: "type=06" in d.current_url and d.find_elements(By.CSS_SELECTOR, "#entries tbody tr"),
               "the Texture facet filters")
    kinds = {row.find_elements(By.TAG_NAME, "td")[2].text for row in d.find_elements(By.CSS_SELECTOR, "#entries tbody tr")}
    check(kinds == {"Texture (DDS/JPG) (06)"}, f"the Texture facet shows only textures: {kinds}")
    pages.open("/entries?c=0")
    pages.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#entries tbody tr"), "the entries table")
    pages.shot("entries")
    pages.logs()

    pages.open("/entry?c=0&id=0x06000001")
    pages.wait(lambda d: d.execute_script(
        "const i = document.getElementById('texture'); return i && i.complete && i.naturalWidth > 0;"),
        "the JPEG texture decodes (naturalWidth > 0)")
    pages.wait(lambda d: "00000000" in d.find_element(By.CSS_SELECTOR, "pre.hex").text, "the first bytes as hex")
    pages.shot("entry-texture")
    pages.logs()

    pages.open("/entry?c=0&id=0x0A000001")
    pages.wait(lambda d: d.execute_script(
        "const a = document.getElementById('sound'); return a && a.readyState >= 1 && a.duration > 0;"),
        "the WAV sound has a duration")
    pages.logs()

    spell_table = next(e["id_hex"] for e in api(address, "/api/containers/0/entries?type=0E&limit=1000")["entries"]
                       if api(address, f"/api/containers/0/entries/0x{e['id_hex']}/record")["record"] == "SpellTable")
    pages.open(f"/entry?c=0&id=0x{spell_table}")
    pages.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#spells tbody tr")) > 3, "the spell table")
    total = len(d.find_elements(By.CSS_SELECTOR, "#spells tbody tr"))
    headers = {h.text: h for h in d.find_elements(By.CSS_SELECTOR, "#spells th")}
    check("name" in headers, f"a name column: {list(headers)}")
    names = [row.find_elements(By.TAG_NAME, "td")[list(headers).index("name")].text
             for row in d.find_elements(By.CSS_SELECTOR, "#spells tbody tr")]
    headers["name"].click()
    sorted_names = [row.find_elements(By.TAG_NAME, "td")[list(headers).index("name")].text
                    for row in d.find_elements(By.CSS_SELECTOR, "#spells tbody tr")]
    check(sorted_names == sorted(names, key=lambda n: n.lower()) or sorted_names == sorted(names),
          f"sorting by name: {sorted_names}")
    school_facets = d.find_elements(By.CSS_SELECTOR, "#school-facets .facet")
    check(school_facets, "school facets")
    school_facets[0].click()
    chosen = len(d.find_elements(By.CSS_SELECTOR, "#spells tbody tr"))
    check(0 < chosen < total, f"a school facet filters ({chosen} of {total})")
    school_facets[0].click()
    word = names[0].split()[0]
    d.find_element(By.ID, "spell-filter").send_keys(word)
    shown = [r.text for r in d.find_elements(By.CSS_SELECTOR, "#spells tbody tr")]
    check(shown and all(word.lower() in r.lower() for r in shown), f"the filter keeps rows with {word!r}")
    d.find_element(By.ID, "spell-filter").clear()
    d.execute_script("document.getElementById('spell-filter').dispatchEvent(new Event('input'))")
    pages.shot("entry-spells")
    pages.logs()

    pages.open("/entry?c=0&id=0x0E100001")
    pages.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "table.weenie-properties"), "the weenie's properties")
    pages.logs()

    pages.open("/entry?c=3&id=0x3A5FFFFF")
    pages.wait(lambda d: d.execute_script(
        "const i = document.getElementById('heightmap'); return i && i.complete && i.naturalWidth > 0;"),
        "the landblock's heightmap picture")
    check("Buildings:" in pages.text(), "the landblock's buildings")
    pages.shot("entry-landblock")
    pages.logs()

    pages.open("/map?c=2")
    pages.wait(lambda d: d.execute_script(
        "return [...document.querySelectorAll('img.leaflet-tile-loaded')].filter(i => i.naturalWidth > 0).length;") > 0,
        "the map shows tiles")
    pages.shot("map")
    pages.logs()
    box = d.find_element(By.ID, "map")
    webdriver.ActionChains(d).move_to_element(box).click().perform()
    pages.wait(lambda d: "/entry" in d.current_url, "a click on the map opens a landblock's page")
    pages.wait(lambda d: d.execute_script(
        "const i = document.getElementById('heightmap'); return i && i.complete && i.naturalWidth > 0;"),
        "the clicked landblock's heightmap")
    check(d.current_url.upper().endswith("FFFF"), f"the click names a landblock's terrain record: {d.current_url}")
    pages.logs()

    spells = api(address, "/api/containers/0/spells")["spells"]
    spell = next({"id": int(i), **s} for i, s in spells.items() if s.get("name"))
    word = spell["name"].split()[0]
    pages.open(f"/search?c=4&q={word}")
    pages.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#results tr"), f"search of the database for {word!r}")
    check(f"[{word}]" in pages.text(), f"the database sql wrote finds {word!r}")
    pages.logs()
    pages.open(f"/search?c=0&q={word}")
    pages.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#results tr"), f"search results for {word!r}")
    check(f"{spell['id']:08X}" in pages.text() and f"[{word}]" in pages.text(),
          f"search for {word!r} finds spell {spell['id']:08X}: {pages.text()}")
    pages.shot("search")
    pages.logs()

    diff = api(address, "/api/diff?old=0&new=1")
    check(any((e.get("records") or {}).get("spells_changed") for e in diff["changed"]),
          f"the sample's patch changes spell fields: {json.dumps(diff)[:400]}")
    pages.open("/diff?old=0&new=1")
    pages.wait(lambda d: "changed" in d.find_element(By.ID, "diff").text, "the diff's changes")
    shown = d.find_element(By.ID, "diff").text
    for entry in diff["changed"]:
        for spell in (entry.get("records") or {}).get("spells_changed", []):
            for f in spell["fields"]:
                line = f"spell {spell['id']} {f['field']}: {as_js(f['old'])} -> {as_js(f['new'])}"
                check(line in shown, f"the diff lists the changed spell field: {line!r} in {shown!r}")
    pages.shot("diff")
    pages.logs()

    pages.open("/history?s=0&id=0x0E00000E")
    pages.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#versions tbody tr")) == 2, "the store's two versions")
    pages.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#entry-history tr"), "the entry's history")
    pages.shot("history")
    pages.logs()


if __name__ == "__main__":
    main()
