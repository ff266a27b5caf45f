/*
 * Builds the description of the local computer from replaceable readers and merges it with what
 * the caller supplied. A `deviceInfo` does this inside its once guard, so `get` returns a copy of
 * the same finished value on every thread, and a background thread can run that first `get` early.
 * The os-release parser stands apart: it works on text handed to it and touches no file.
 */
#include "core/process/device_info.h"

#include <thread>
#include <utility>

#include "core/base/text.h"

namespace pelmora {

namespace {

constexpr std::string_view localSuffix = ".local";

std::string call(const std::function<std::string()>& reader) { return reader ? reader() : std::string(); }

// One os-release value: quoted in single quotes literally, in double quotes with the
// shell escapes \" \\ \$ \` , or bare.
std::string unquoteValue(std::string_view v) {
    // The size check keeps a lone quote, which is both first and last character, from being cut.
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Only a backslash before one of the four is dropped: a\$b gives a$b, while a\nb keeps
            // its backslash.
            if (v[i] == '\\' && i + 1 < v.size() && std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos)
                ++i;
            out += v[i];
        }
        return out;
    }
    return std::string(v);
}

}  // namespace

Device readComputer(const computerSources& sources) {
    Device d;
    d.Name = call(sources.hostName);
    if (d.Name.size() >= localSuffix.size() && d.Name.ends_with(localSuffix))
        d.Name.resize(d.Name.size() - localSuffix.size());
    d.Platform = sources.platform;
    d.OS = call(sources.osLabel);
    d.Model = call(sources.model);
    return d;
}

Device readComputer() { return readComputer(systemSources()); }

deviceInfo::deviceInfo(Device given, computerSources sources) : given(std::move(given)), sources_(std::move(sources)) {}

Device deviceInfo::get() {
    once.run([this] {
        value = given;
        // This leaves only the lambda; `get` still returns `value`, already filled from `given`.
        if (!given.Name.empty() && !given.Platform.empty() && !given.Model.empty() && !given.OS.empty()) return;
        const Device computed = readComputer(sources_);
        if (value.Name.empty()) value.Name = computed.Name;
        if (value.Platform.empty()) value.Platform = computed.Platform;
        if (value.Model.empty()) value.Model = computed.Model;
        if (value.OS.empty()) value.OS = computed.OS;
    });
    return value;
}

void computeInBackground(std::shared_ptr<deviceInfo> info) {
    std::thread([info = std::move(info)] { (void)info->get(); }).detach();
}

std::string osReleaseLabel(std::string_view osRelease) {
    std::string pretty, name;
    while (!osRelease.empty()) {
        // Without a final line feed `end` is npos: substr then takes the rest, and the emptied
        // view ends the loop.
        std::size_t end = osRelease.find('\n');
        std::string_view line = trimSpace(osRelease.substr(0, end));
        osRelease = end == std::string_view::npos ? std::string_view() : osRelease.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        // A repeated key overwrites the earlier one, so the last line counts.
        if (key == "PRETTY_NAME") pretty = trimSpace(unquoteValue(trimSpace(line.substr(eq + 1))));
        else if (key == "NAME") name = trimSpace(unquoteValue(trimSpace(line.substr(eq + 1))));
    }
    return pretty.empty() ? name : pretty;
}

}  // namespace pelmora
