#pragma once
// The version the server reports on --version, in /metrics and in /status: the project's own, the
// one its packages carry.

inline constexpr const char* ServerVersion = MATCH_SERVER_VERSION;
