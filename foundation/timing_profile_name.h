#pragma once
// The names of the timing profiles in configuration files and on command lines.

#include <optional>
#include <string_view>

#include "foundation/transport_types.h"

inline constexpr const char* TimingProfileChoices = "responsive or parts";

// "responsive" or "parts"; none for anything else (case matters, as for every other value).
inline std::optional<TimingProfile> timingProfileNamed(std::string_view name) {
    if (name == "responsive") {
        return TimingProfile::Responsive;
    }
    if (name == "parts") {
        return TimingProfile::Parts;
    }
    return std::nullopt;
}

inline const char* timingProfileName(TimingProfile profile) {
    return profile == TimingProfile::Responsive ? "responsive" : "parts";
}
