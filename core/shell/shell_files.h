#pragma once
// The shell's page files, compiled into the program at build time: index.html,
// shell.js, shell.css, ui.css, logo.svg and qr-decoder.js. Read-only data; safe from
// any thread.

#include <span>
#include <string_view>

namespace pelmora {

struct shellFile {
    std::string_view name;
    std::string_view content;
};

std::span<const shellFile> shellFiles();

// The file of that exact name, or null.
const shellFile* findShellFile(std::string_view name);

}  // namespace pelmora
