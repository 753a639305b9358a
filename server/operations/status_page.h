#pragma once
// The status page served at /: one self-contained HTML document (inline style and script, SVG
// charts, nothing fetched from elsewhere). It reads /status twice a second and /history every
// two seconds, and shows the players (the dead as dead, "no players" when there are none), the
// arena from above with every player and the projectiles in flight, a feed of joins, leaves and
// deaths, and charts of each player's round trip and of the traffic over the server's uptime,
// with their axes in minutes and seconds, milliseconds and bytes per second. A red banner marks
// the data stale when the server does not answer or its uptime has not moved for 5 s.

extern const char* const StatusPageHtml;
