#include "server/operations/status_page.h"

const char* const StatusPageHtml = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Match server</title>
<style>
  body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; background: #fafafa; }
  h1 { font-size: 1.3em; margin: 0 0 .2em; }
  #summary { color: #555; margin-bottom: 1em; }
  table { border-collapse: collapse; margin-bottom: 1.5em; background: #fff; }
  th, td { padding: .3em .8em; border-bottom: 1px solid #ddd; text-align: right; }
  th:nth-child(2), td:nth-child(2) { text-align: left; }
  .chart { background: #fff; border: 1px solid #ddd; margin-bottom: .3em; }
  .legend span { margin-right: 1em; }
  #error { color: #b00; }
</style>
</head>
<body>
<h1>Match server <span id="map"></span></h1>
<div id="summary">waiting for the server&hellip;</div>
<div id="error"></div>
<table>
  <thead><tr><th>slot</th><th>address</th><th>round trip (ms)</th><th>score</th><th>health</th>
  <th>connected for</th></tr></thead>
  <tbody id="players"></tbody>
</table>
<h2>Round trips (ms)</h2>
<svg id="roundTrips" class="chart" width="720" height="180"></svg>
<div id="roundTripLegend" class="legend"></div>
<h2>Traffic (bytes per second)</h2>
<svg id="traffic" class="chart" width="720" height="180"></svg>
<div class="legend"><span style="color:#1f77b4">&#9632; in</span>
<span style="color:#d62728">&#9632; out</span></div>
<script>
"use strict";
const slotColours = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
                     "#e377c2", "#7f7f7f"];
const svgNs = "http://www.w3.org/2000/svg";

function cell(row, text) {
  const td = document.createElement("td");
  td.textContent = text;
  row.appendChild(td);
}

function duration(seconds) {
  const s = Math.floor(seconds);
  return Math.floor(s / 60) + " min " + (s % 60) + " s";
}

function showStatus(status) {
  document.getElementById("map").textContent = "\u2014 " + status.map;
  document.getElementById("summary").textContent =
    status.players.length + " player(s), port " + status.port + ", up " +
    duration(status.uptimeSeconds) + ", timing " + status.timingProfile + ", version " +
    status.version;
  const body = document.getElementById("players");
  body.replaceChildren();
  for (const player of status.players) {
    const row = document.createElement("tr");
    row.className = "player";
    row.dataset.slot = player.slot;
    cell(row, player.slot);
    cell(row, player.address);
    cell(row, player.roundTripMs < 0 ? "\u2013" : player.roundTripMs);
    cell(row, player.score);
    cell(row, player.health);
    cell(row, duration(player.connectedForSeconds));
    body.appendChild(row);
  }
}

// Draws each series as a polyline over the samples' time, scaled to the largest value.
function drawChart(svg, samples, series) {
  svg.replaceChildren();
  const width = svg.width.baseVal.value, height = svg.height.baseVal.value, pad = 30;
  if (samples.length < 2) {
    return;
  }
  const t0 = samples[0].uptimeSeconds, t1 = samples[samples.length - 1].uptimeSeconds;
  let top = 1;
  for (const s of series) {
    for (const sample of samples) {
      const v = s.value(sample);
      if (v !== null && v > top) top = v;
    }
  }
  const x = t => pad + (width - 2 * pad) * (t - t0) / Math.max(t1 - t0, 1);
  const y = v => height - pad + (2 * pad - height) * v / top;
  const label = document.createElementNS(svgNs, "text");
  label.setAttribute("x", 2);
  label.setAttribute("y", 12);
  label.setAttribute("font-size", "11");
  label.textContent = Math.round(top);
  svg.appendChild(label);
  for (const s of series) {
    const points = [];
    for (const sample of samples) {
      const v = s.value(sample);
      if (v !== null) points.push(x(sample.uptimeSeconds).toFixed(1) + "," + y(v).toFixed(1));
    }
    if (points.length === 0) continue;
    const line = document.createElementNS(svgNs, "polyline");
    line.setAttribute("points", points.join(" "));
    line.setAttribute("fill", "none");
    line.setAttribute("stroke", s.colour);
    line.setAttribute("stroke-width", "1.5");
    line.dataset.series = s.name;
    svg.appendChild(line);
  }
}

function showHistory(history) {
  const samples = history.samples;
  const slots = [];
  for (let slot = 0; slot < slotColours.length; ++slot) {
    if (samples.some(sample => sample.roundTripMs[slot] !== null)) slots.push(slot);
  }
  drawChart(document.getElementById("roundTrips"), samples, slots.map(slot => ({
    name: "slot " + slot, colour: slotColours[slot], value: sample => sample.roundTripMs[slot]
  })));
  const legend = document.getElementById("roundTripLegend");
  legend.replaceChildren();
  for (const slot of slots) {
    const span = document.createElement("span");
    span.style.color = slotColours[slot];
    span.textContent = "\u25a0 slot " + slot;
    legend.appendChild(span);
  }
  drawChart(document.getElementById("traffic"), samples, [
    {name: "in", colour: "#1f77b4", value: sample => sample.bytesInPerSecond},
    {name: "out", colour: "#d62728", value: sample => sample.bytesOutPerSecond}
  ]);
}

async function refresh() {
  try {
    const [status, history] = await Promise.all([
      fetch("status", {cache: "no-store"}).then(r => r.json()),
      fetch("history", {cache: "no-store"}).then(r => r.json())
    ]);
    showStatus(status);
    showHistory(history);
    document.getElementById("error").textContent = "";
  } catch (e) {
    document.getElementById("error").textContent = "cannot reach the server: " + e;
  }
}

refresh();
setInterval(refresh, 2000);
</script>
</body>
</html>
)html";
