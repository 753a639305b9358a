// A received RemoteCall against a registry that knows a few names, among them one of the longest
// callable length and one made of the characters after Z. The procedure reads every argument
// byte it is given, so an argument buffer shorter than its bit count shows.

#include <cstddef>
#include <cstdint>
#include <string>

#include "peer/procedure_registry.h"

namespace {

volatile std::uint32_t argumentSum = 0;

void readArguments(const std::uint8_t* bytes, std::int32_t bitLength, PeerAddress) {
    if (bytes == nullptr || bitLength <= 0) {
        return;
    }
    std::uint32_t sum = 0;
    for (std::int32_t i = 0; i < (bitLength + 7) / 8; ++i) {
        sum += bytes[i];
    }
    argumentSum = argumentSum + sum;
}

const ProcedureRegistry& registry() {
    static ProcedureRegistry* procedures = [] {
        auto* made = new ProcedureRegistry;
        made->registerProcedure("jump", readArguments);
        made->registerProcedure("A", readArguments);
        made->registerProcedure("[\\]^_`", readArguments);
        made->registerProcedure(std::string(kMaxProcedureNameLength, 'Z').c_str(), readArguments);
        return made;
    }();
    return *procedures;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    registry().handleRemoteCall(data, static_cast<std::int32_t>(size), PeerAddress{0x0100007Fu, 1});
    return 0;
}
