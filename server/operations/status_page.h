#pragma once
// The status page served at /: one self-contained HTML document (inline style and script, SVG
// charts, nothing fetched from elsewhere) that reads /status and /history every two seconds and
// shows the players and the round trips and traffic of the last minutes.

extern const char* const StatusPageHtml;
