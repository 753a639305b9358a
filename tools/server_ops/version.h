#pragma once
// The version the server reports on --version, in /metrics and in /status.

inline constexpr const char* ServerVersion = "0.2.0";
