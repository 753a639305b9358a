#include "tools/command_line/option_parser.h"

#include <cstdio>
#include <cstring>

namespace {

// The wording with its placeholders filled in, in one pass: a value that itself reads
// "{expected}" stays as it was written.
std::string refusal(const char* wording, const std::string& name, const std::string& value,
                    const std::string& expected) {
    const std::pair<const char*, const std::string*> fields[] = {
        {"{name}", &name}, {"{value}", &value}, {"{expected}", &expected}};
    std::string text;
    for (const char* at = wording; *at != '\0';) {
        bool filled = false;
        for (const auto& [placeholder, field] : fields) {
            const std::size_t length = std::strlen(placeholder);
            if (std::strncmp(at, placeholder, length) == 0) {
                text += *field;
                at += length;
                filled = true;
                break;
            }
        }
        if (!filled) {
            text += *at++;
        }
    }
    return text;
}

}  // namespace

OptionParser::OptionParser(OptionWording wording) : wording_(wording) {}

void OptionParser::flag(std::initializer_list<const char*> names, bool& target) {
    for (const char* name : names) {
        flags_[name] = &target;
    }
}

void OptionParser::option(const std::string& name, const std::string& expected, ValueReader read) {
    options_[name] = Valued{expected, std::move(read)};
}

bool OptionParser::parse(const std::vector<std::string>& arguments, std::string& error) const {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (const auto flag = flags_.find(name); flag != flags_.end()) {
            *flag->second = true;
            continue;
        }
        const auto option = options_.find(name);
        if (option == options_.end()) {
            error = refusal(wording_.unknownOption, name, "", "");
            return false;
        }
        const Valued& valued = option->second;
        if (i + 1 == arguments.size()) {
            error = refusal(wording_.missingValue, name, "", valued.expected);
            return false;
        }
        const std::string& value = arguments[++i];
        if (!valued.read(value)) {
            error = refusal(wording_.badValue, name, value, valued.expected);
            return false;
        }
    }
    return true;
}

std::vector<std::string> commandLineArguments(int argc, const char* const* argv) {
    if (argc < 2) {
        return {};
    }
    return std::vector<std::string>(argv + 1, argv + argc);
}

int refuseCommandLine(const std::string& program, const std::string& error,
                      const std::string& usageLine) {
    if (usageLine.empty()) {
        std::fprintf(stderr, "%s: %s (try --help)\n", program.c_str(), error.c_str());
    } else {
        std::fprintf(stderr, "%s: %s\n%s\n", program.c_str(), error.c_str(), usageLine.c_str());
    }
    return UsageStatus;
}
