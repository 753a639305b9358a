/*
 * Holds the whole status page as one constant. In the browser, its script polls on two separate
 * timers: the status reply fills the table, the arena and the feed, and the history reply draws
 * the two charts. Each redraw clears its elements and rebuilds them from the newest reply; what
 * carries over is the arena's bounds, the last uptime with the moment it changed, and `reachable`.
 * A failure of either request clears `reachable`, but only a status reply sets it again, and
 * markStale derives the banner from these values.
 */
#include "server/operations/status_page.h"

const char* const StatusPageHtml = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Match server</title>
<style>
  body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; background: #fafafa; }
  h1 { font-size: 1.3em; margin: 0 0 .2em; }
  h2 { font-size: 1.05em; margin: 1em 0 .3em; }
  #summary { color: #555; margin-bottom: .6em; }
  #stale { display: none; background: #b00; color: #fff; padding: .4em .8em; margin-bottom: .6em;
           font-weight: bold; }
  body.stale #stale { display: block; }
  body.stale .live { opacity: .45; }
  .columns { display: flex; flex-wrap: wrap; gap: 1.5em; align-items: flex-start; }
  table { border-collapse: collapse; background: #fff; }
  th, td { padding: .3em .8em; border-bottom: 1px solid #ddd; text-align: right; }
  th:nth-child(2), td:nth-child(2) { text-align: left; }
  td.dead { color: #b00; font-weight: bold; }
  #noPlayers td { text-align: center; color: #777; font-style: italic; }
  .chart, #arena { background: #fff; border: 1px solid #ddd; }
  .chart text, #arena text { font-size: 11px; fill: #444; }
  .grid { stroke: #eee; }
  .axisLine { stroke: #888; }
  .legend span { margin-right: 1em; }
  #feed { list-style: none; padding: 0; margin: 0; max-height: 320px; overflow-y: auto;
          background: #fff; border: 1px solid #ddd; min-width: 18em; }
  #feed li { padding: .15em .6em; border-bottom: 1px solid #f0f0f0; }
  #feed li.death { color: #b00; }
  #feed .time { color: #777; margin-right: .6em; font-variant-numeric: tabular-nums; }
  #error { color: #b00; }
</style>
</head>
<body>
<h1>Match server <span id="map"></span></h1>
<div id="stale">The data is stale: <span id="staleReason"></span></div>
<div id="summary">waiting for the server&hellip;</div>
<div id="error"></div>
<div class="columns live">
<div>
<h2>Players</h2>
<table>
  <thead><tr><th>slot</th><th>address</th><th>round trip</th><th>loss</th><th>resent</th><th>score</th><th>health</th>
  <th>connected for</th></tr></thead>
  <tbody id="players"></tbody>
</table>
</div>
<div>
<h2>Arena, seen from above</h2>
<svg id="arena" width="360" height="360" data-players="0" data-projectiles="0"></svg>
</div>
<div>
<h2>Joins, leaves and deaths</h2>
<ul id="feed"></ul>
</div>
</div>
<div class="live">
<h2>Round trip per player</h2>
<svg id="roundTrips" class="chart" width="760" height="200"></svg>
<div id="roundTripLegend" class="legend"></div>
<h2>Traffic</h2>
<svg id="traffic" class="chart" width="760" height="200"></svg>
<div class="legend"><span style="color:#1f77b4">&#9632; in</span>
<span style="color:#d62728">&#9632; out</span></div>
</div>
<script>
"use strict";
const slotColours = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
                     "#e377c2", "#7f7f7f"];
const svgNs = "http://www.w3.org/2000/svg";
// The data is stale when the server's uptime has not moved for this long (its loop stopped), or
// when the server cannot be reached.
const staleAfterMs = 5000;

function cell(row, text, className) {
  const td = document.createElement("td");
  td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
}

function duration(seconds) {
  const s = Math.floor(seconds);
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + " min " + String(s % 60).padStart(2, "0") + " s";
  return Math.floor(s / 3600) + " h " + String(Math.floor(s / 60) % 60).padStart(2, "0") + " min";
}

function clock(seconds) {
  const s = Math.floor(seconds);
  const text = String(Math.floor(s / 60) % 60).padStart(2, "0") + ":" +
               String(s % 60).padStart(2, "0");
  return s >= 3600 ? Math.floor(s / 3600) + ":" + text : text;
}

// 90049 -> "90 kB/s": three significant figures at most, in B, kB, MB or GB.
function bytesRate(value) {
  const units = ["B/s", "kB/s", "MB/s", "GB/s"];
  let unit = 0;
  while (Math.abs(value) >= 1000 && unit < units.length - 1) { value /= 1000; ++unit; }
  return Number(value.toPrecision(3)) + " " + units[unit];
}

function milliseconds(value) {
  return Number(value.toPrecision(3)) + " ms";
}

// A step of 1, 2 or 5 times a power of ten that cuts 0..top into about `count` pieces.
function niceStep(top, count) {
  const raw = top / count, power = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) if (m * power >= raw) return m * power;
  return 10 * power;
}

function svgElement(parent, name, attributes, text) {
  const element = document.createElementNS(svgNs, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
  if (text !== undefined) element.textContent = text;
  parent.appendChild(element);
  return element;
}

let lastUptime = null, lastUptimeChange = performance.now(), reachable = false;
let staleReason = "";

function markStale() {
  let reason = "";
  if (!reachable) reason = "the server does not answer";
  else if (performance.now() - lastUptimeChange > staleAfterMs)
    reason = "the server's loop has not moved for " +
             duration((performance.now() - lastUptimeChange) / 1000);
  staleReason = reason;
  document.body.classList.toggle("stale", reason !== "");
  document.getElementById("staleReason").textContent = reason;
}

function showStatus(status) {
  if (status.uptimeSeconds !== lastUptime) {
    lastUptime = status.uptimeSeconds;
    lastUptimeChange = performance.now();
  }
  document.getElementById("map").textContent = "\u2014 " + status.map;
  const count = status.players.length;
  document.getElementById("summary").textContent =
    (count === 0 ? "no players" : count === 1 ? "1 player" : count + " players") + ", port " +
    status.port + ", up " + duration(status.uptimeSeconds) + ", timing " +
    status.timingProfile + ", version " + status.version;
  const body = document.getElementById("players");
  body.replaceChildren();
  if (count === 0) {
    const row = document.createElement("tr");
    row.id = "noPlayers";
    const td = document.createElement("td");
    td.colSpan = 8;
    td.textContent = "no players";
    row.appendChild(td);
    body.appendChild(row);
  }
  for (const player of status.players) {
    const row = document.createElement("tr");
    row.className = player.dead ? "player dead" : "player";
    row.dataset.slot = player.slot;
    cell(row, player.slot);
    cell(row, player.address);
    // The last ping's round trip to the microsecond where the server has it, else the average
    // of the last pings in whole milliseconds.
    cell(row, player.lastRoundTripMs !== undefined ? player.lastRoundTripMs.toFixed(3) + " ms" :
              player.roundTripMs < 0 ? "\u2013" : milliseconds(player.roundTripMs));
    // The pings that went unanswered: the datagrams lost, both ways together.
    cell(row, !player.pingsSent ? "\u2013" :
              Number((100 * (1 - player.pingsAnswered / player.pingsSent)).toPrecision(2)) + " %");
    // Envelopes sent again of those sent: the loss the connection has made up for.
    cell(row, player.sent === undefined ? "\u2013" :
              player.resent + " of " + player.sent + " (" +
              Number((100 * player.resendRatio).toPrecision(2)) + " %)");
    cell(row, player.score);
    if (player.dead) cell(row, "dead", "dead");
    else cell(row, Math.max(player.health, 0));
    cell(row, duration(player.connectedForSeconds));
    body.appendChild(row);
  }
  showArena(status);
  showFeed(status.feed || []);
}

// The arena from above: x to the right, z downwards; the view grows to hold whatever it has
// seen, and never shrinks, so that it stays still while players move.
const view = {minX: -10, maxX: 10, minZ: -10, maxZ: 10};
function showArena(status) {
  const svg = document.getElementById("arena");
  svg.replaceChildren();
  const size = svg.width.baseVal.value, pad = 14;
  const points = status.players.map(p => p.position)
                   .concat((status.projectiles || []).map(p => p.position))
                   .filter(p => p && p.every(Number.isFinite));
  for (const [x, , z] of points) {
    view.minX = Math.min(view.minX, x); view.maxX = Math.max(view.maxX, x);
    view.minZ = Math.min(view.minZ, z); view.maxZ = Math.max(view.maxZ, z);
  }
  const span = Math.max(view.maxX - view.minX, view.maxZ - view.minZ) * 1.1;
  const midX = (view.minX + view.maxX) / 2, midZ = (view.minZ + view.maxZ) / 2;
  const sx = x => pad + (size - 2 * pad) * ((x - midX) / span + 0.5);
  const sz = z => pad + (size - 2 * pad) * ((z - midZ) / span + 0.5);
  svgElement(svg, "text", {x: 4, y: size - 4},
             "width " + Number(span.toPrecision(3)) + " units");
  for (const projectile of status.projectiles || []) {
    const [x, , z] = projectile.position;
    svgElement(svg, "circle", {cx: sx(x).toFixed(1), cy: sz(z).toFixed(1), r: 2.5,
                               fill: slotColours[projectile.shooter % 8],
                               class: "arenaProjectile"});
  }
  for (const player of status.players) {
    const [x, , z] = player.position || [0, 0, 0];
    const cx = sx(x), cy = sz(z), colour = slotColours[player.slot % 8];
    const group = svgElement(svg, "g", {class: player.dead ? "arenaPlayer dead" : "arenaPlayer",
                                        "data-slot": player.slot});
    if (player.dead) {
      svgElement(group, "path", {d: `M${cx - 6},${cy - 6}L${cx + 6},${cy + 6}` +
                                    `M${cx + 6},${cy - 6}L${cx - 6},${cy + 6}`,
                                 stroke: colour, "stroke-width": 2.5});
    } else {
      svgElement(group, "circle", {cx: cx.toFixed(1), cy: cy.toFixed(1), r: 7, fill: colour});
    }
    svgElement(group, "text", {x: (cx + 9).toFixed(1), y: (cy + 4).toFixed(1)},
               String(player.slot) + (player.dead ? " dead" : ""));
  }
  svg.dataset.players = status.players.length;
  svg.dataset.projectiles = (status.projectiles || []).length;
}

function showFeed(feed) {
  const list = document.getElementById("feed");
  list.replaceChildren();
  const words = {join: "joined", leave: "left", death: "died"};
  for (const event of feed.slice().reverse()) {
    const item = document.createElement("li");
    item.className = event.event;
    const time = document.createElement("span");
    time.className = "time";
    time.textContent = clock(event.uptimeSeconds);
    item.appendChild(time);
    let text = "player #" + event.occupant + " in slot " + event.slot + " " +
               (words[event.event] || event.event);
    if (event.event === "death" && event.bySlot !== undefined) {
      text = event.bySlot === event.slot && event.byOccupant === event.occupant
        ? "player #" + event.occupant + " in slot " + event.slot + " killed itself"
        : (event.byOccupant ? "player #" + event.byOccupant + " in " : "") + "slot " +
          event.bySlot + " killed player #" + event.occupant + " in slot " + event.slot;
    }
    item.appendChild(document.createTextNode(text));
    list.appendChild(item);
  }
  if (feed.length === 0) {
    const item = document.createElement("li");
    item.textContent = "nothing yet";
    list.appendChild(item);
  }
}

// A chart with a time axis (the server's uptime, mm:ss) and a value axis in the series' unit.
// Each series is a list of runs, each run a list of [seconds, value]; a run is one polyline.
function drawChart(svg, series, format, emptyText) {
  svg.replaceChildren();
  const width = svg.width.baseVal.value, height = svg.height.baseVal.value;
  const left = 70, right = 12, top = 10, bottom = 34;
  let t0 = Infinity, t1 = -Infinity, vTop = 0;
  for (const s of series) for (const run of s.runs) for (const [t, v] of run) {
    t0 = Math.min(t0, t); t1 = Math.max(t1, t); vTop = Math.max(vTop, v);
  }
  if (!Number.isFinite(t0)) {
    svgElement(svg, "text", {x: width / 2, y: height / 2, "text-anchor": "middle",
                             class: "empty"}, emptyText);
    return;
  }
  if (t1 - t0 < 10) {
    t0 = Math.max(0, t1 - 10);
    t1 = t0 + 10;
  }
  const vStep = niceStep(vTop > 0 ? vTop : 1, 4);
  vTop = Math.max(vStep, Math.ceil((vTop > 0 ? vTop : 1) / vStep) * vStep);
  const x = t => left + (width - left - right) * (t - t0) / (t1 - t0);
  const y = v => height - bottom - (height - top - bottom) * v / vTop;
  for (let v = 0; v <= vTop + vStep / 2; v += vStep) {
    svgElement(svg, "line", {x1: left, x2: width - right, y1: y(v), y2: y(v), class: "grid"});
    svgElement(svg, "text", {x: left - 6, y: y(v) + 4, "text-anchor": "end",
                             class: "tick", "data-axis": "y"}, format(v));
  }
  const tStep = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1800, 3600]
                  .find(step => step >= (t1 - t0) / 7) || 3600;
  for (let t = Math.ceil(t0 / tStep) * tStep; t <= t1; t += tStep) {
    svgElement(svg, "line", {x1: x(t), x2: x(t), y1: top, y2: height - bottom, class: "grid"});
    svgElement(svg, "text", {x: x(t), y: height - bottom + 14, "text-anchor": "middle",
                             class: "tick", "data-axis": "x"}, clock(t));
  }
  svgElement(svg, "line", {x1: left, x2: left, y1: top, y2: height - bottom, class: "axisLine"});
  svgElement(svg, "line", {x1: left, x2: width - right, y1: height - bottom,
                           y2: height - bottom, class: "axisLine"});
  svgElement(svg, "text", {x: (left + width - right) / 2, y: height - 4, "text-anchor": "middle",
                           class: "axisTitle", "data-axis": "x"}, "server uptime (min:s)");
  for (const s of series) {
    s.runs.forEach((run, index) => {
      const points = run.map(([t, v]) => x(t).toFixed(1) + "," + y(v).toFixed(1));
      if (points.length === 1) {
        const [cx, cy] = points[0].split(",");
        svgElement(svg, "circle", {cx, cy, r: 2, fill: s.colour, "data-series": s.name});
        return;
      }
      svgElement(svg, "polyline", {points: points.join(" "), fill: "none", stroke: s.colour,
                                   "stroke-width": 1.5, "data-series": s.name,
                                   "data-run": index});
    });
  }
}

function showHistory(history) {
  const samples = history.samples;
  // One series per player: a slot's samples split wherever its player changes.
  const players = new Map();
  for (const sample of samples) {
    for (let slot = 0; slot < slotColours.length; ++slot) {
      const occupant = sample.occupants ? sample.occupants[slot] : slot + 1;
      const value = sample.roundTripMs[slot];
      if (occupant === null || occupant === undefined) continue;
      const key = slot + "/" + occupant;
      if (!players.has(key)) players.set(key, {slot, occupant, runs: [[]]});
      const runs = players.get(key).runs;
      if (value === null) {
        if (runs[runs.length - 1].length > 0) runs.push([]);
      } else {
        runs[runs.length - 1].push([sample.uptimeSeconds, value]);
      }
    }
  }
  const series = [...players.values()].map(p => ({
    name: "slot " + p.slot, colour: slotColours[p.slot], occupant: p.occupant,
    runs: p.runs.filter(run => run.length > 0)
  })).filter(s => s.runs.length > 0);
  drawChart(document.getElementById("roundTrips"), series, milliseconds,
            "no round trips yet");
  const legend = document.getElementById("roundTripLegend");
  legend.replaceChildren();
  for (const s of series) {
    const span = document.createElement("span");
    span.style.color = s.colour;
    span.textContent = "\u25a0 " + s.name + " (player #" + s.occupant + ")";
    legend.appendChild(span);
  }
  drawChart(document.getElementById("traffic"), [
    {name: "in", colour: "#1f77b4",
     runs: [samples.map(s => [s.uptimeSeconds, s.bytesInPerSecond])]},
    {name: "out", colour: "#d62728",
     runs: [samples.map(s => [s.uptimeSeconds, s.bytesOutPerSecond])]}
  ], bytesRate, "no traffic yet");
}

async function refreshStatus() {
  try {
    const status = await fetch("status", {cache: "no-store"}).then(r => r.json());
    reachable = true;
    showStatus(status);
    document.getElementById("error").textContent = "";
  } catch (e) {
    reachable = false;
    document.getElementById("error").textContent = "cannot reach the server: " + e;
  }
  markStale();
}

async function refreshHistory() {
  try {
    showHistory(await fetch("history", {cache: "no-store"}).then(r => r.json()));
  } catch (e) {
    reachable = false;
    markStale();
  }
}

refreshStatus();
refreshHistory();
setInterval(refreshStatus, 500);
setInterval(refreshHistory, 2000);
</script>
</body>
</html>
)html";
