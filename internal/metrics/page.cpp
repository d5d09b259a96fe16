/*
 * Builds the live HTML page from a fixed template by filling in the version and the age limit. In
 * the browser, the page's script listens to the event stream and draws one table row per field of
 * the record. Between events it adds the time elapsed on the browser's own clock to the age that
 * the last event gave. The banner can thus turn stale while nothing arrives, and the limit filled
 * in here is what that age is compared with, in milliseconds.
 */
#include "internal/metrics/page.hpp"

#include <cstdio>

namespace morvane::metrics {
namespace {

// @VERSION@ and @STALE_MS@ are filled in once, at start.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>morvane status bits</title>
<style>
body { font: 15px/1.4 system-ui, sans-serif; margin: 1em; color: #111; background: #fafafa; }
h1 { font-size: 1.3em; margin: 0 0 .4em; }
#banner { padding: .6em .8em; margin: .5em 0 1em; border-radius: 4px; font-weight: bold; }
#banner.ok { background: #d9f2dd; color: #124d1c; }
#banner.stale, #banner.none { background: #b00020; color: #fff; }
table { border-collapse: collapse; }
td, th { padding: .15em .8em; border-bottom: 1px solid #ddd; text-align: left; vertical-align: top; }
td.v { font-family: ui-monospace, monospace; text-align: right; }
td.bits { font-family: ui-monospace, monospace; color: #555; }
footer { margin-top: 1em; color: #555; font-size: .9em; }
</style>
</head>
<body>
<h1>TCMS status bits</h1>
<div id="banner" class="none" role="status">no frame received yet</div>
<div>age: <span id="age">-</span> · frame <span id="seq">-</span></div>
<table id="fields"><thead><tr><th>field</th><th>value</th><th>hex / set bits</th></tr></thead><tbody></tbody></table>
<footer>morvane @VERSION@ · <a href="/v1/status-bits">/v1/status-bits</a> · <a href="/v1/status-bits/events">events</a> ·
<a href="/-/ready">/-/ready</a> · <a href="/-/healthy">/-/healthy</a> · <a href="/metrics">/metrics</a> ·
<a href="/openapi.json">/openapi.json</a></footer>
<script>
"use strict";
const staleMs = @STALE_MS@;
const banner = document.getElementById("banner");
const ageEl = document.getElementById("age");
const seqEl = document.getElementById("seq");
const body = document.querySelector("#fields tbody");
let receivedAt = null;  // performance.now() at which the record's age was ageMs
let ageMs = 0;
const rows = new Map();

function setBanner(kind, text) { banner.className = kind; banner.textContent = text; }

function show(record) {
  for (const [name, value] of Object.entries(record)) {
    let row = rows.get(name);
    if (!row) {
      row = body.insertRow();
      row.insertCell().textContent = name;
      row.insertCell().className = "v";
      row.insertCell().className = "bits";
      rows.set(name, row);
    }
    row.cells[1].textContent = String(value);
    if (name.startsWith("fail_")) {
      const width = name.endsWith("_dw") ? 8 : name.endsWith("_w") ? 4 : 2;
      const bits = [];
      for (let b = 0; b < width * 4; b++) if (Math.floor(value / 2 ** b) % 2 === 1) bits.push("bit " + b);
      row.cells[2].textContent = "0x" + value.toString(16).padStart(width, "0") + (bits.length ? " · " + bits.join(", ") : "");
    }
  }
}

function tick() {
  if (receivedAt === null) return;
  const age = ageMs + (performance.now() - receivedAt);
  ageEl.textContent = (age / 1000).toFixed(1) + " s";
  if (age > staleMs) setBanner("stale", "stale: last frame " + (age / 1000).toFixed(1) + " s ago");
  else setBanner("ok", "live");
}
setInterval(tick, 100);

const events = new EventSource("/v1/status-bits/events");
events.addEventListener("none", () => setBanner("none", "no frame received yet"));
events.addEventListener("status-bits", (e) => {
  const d = JSON.parse(e.data);
  ageMs = d.age_seconds * 1000;
  receivedAt = performance.now();
  seqEl.textContent = d.sequence;
  if (d.status_bits) show(d.status_bits);
  tick();
});
events.onerror = () => { if (receivedAt === null) setBanner("none", "no connection to the service"); };
</script>
</body>
</html>
)html";

// Replaces the first match only and leaves the text alone when there is none, which is enough as
// each marker occurs once in the page. The unnamed namespace keeps it local, so a function of the
// same name and signature in another source file does not clash at link time.
void replace(std::string& text, std::string_view from, std::string_view to) {
  if (const std::size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

std::string LivePage(std::string_view version, std::chrono::nanoseconds staleAfter) {
  std::string page(kPage);
  // The version is ours (digits, dots, letters), so it needs no escaping in HTML.
  replace(page, "@VERSION@", version);
  // Large enough for any 64-bit count of nanoseconds: the longest is about 9.2e12 ms, which is 13
  // digits, a point and three decimals, with room left for a sign and the terminating zero.
  char ms[32];
  // Converts to milliseconds as a double, so a limit below one millisecond is not cut to zero.
  // Five seconds gives "5000.000".
  std::snprintf(ms, sizeof ms, "%.3f", std::chrono::duration<double, std::milli>(staleAfter).count());
  // The marker stands unquoted in the script, so the text becomes a JavaScript number and must
  // hold nothing but a numeric literal, without a unit.
  replace(page, "@STALE_MS@", ms);
  return page;
}

}  // namespace morvane::metrics
