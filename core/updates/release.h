#pragma once
// The release rules of the update check, as plain values and functions: the version
// patterns, the release manifest and its validity, the check cache that "check.json"
// holds, the asset chosen for this build, and the evaluation of a cache record into the
// status and offer the shell sees. Nothing here touches the network or the disk.
//
// Thread-safety: plain values and pure functions, safe from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace pelmora {

// The operating system and architecture this build selects its package by.
#if defined(__aarch64__)
inline constexpr std::string_view buildArch = "arm64";
#else
inline constexpr std::string_view buildArch = "amd64";
#endif
inline constexpr std::string_view buildOS = "linux";

// A manifest, and "check.json", are read up to this many bytes.
inline constexpr std::size_t manifestLimit = 524288;

// Statuses of a check.
inline constexpr std::string_view statusUnsupported = "unsupported";
inline constexpr std::string_view statusNoRelease = "no_release";
inline constexpr std::string_view statusNetwork = "network";
inline constexpr std::string_view statusInvalid = "invalid";
inline constexpr std::string_view statusUpToDate = "up_to_date";
inline constexpr std::string_view statusNoAsset = "no_asset";
inline constexpr std::string_view statusAvailable = "available";

struct releaseAsset {
    std::int64_t size = 0;
    std::string sha256;
};

struct releaseManifest {
    std::string tag;
    std::string version;
    std::map<std::string, std::string> notes;
    std::map<std::string, releaseAsset> assets;

    // Version in the release form, tag "v" + version, "en" and "zh" notes not blank.
    bool valid() const;
};

struct updateCache {
    std::optional<std::chrono::system_clock::time_point> checked;  // none: empty cache
    std::string status;  // empty when a manifest was obtained
    std::optional<releaseManifest> release;
};

struct releaseOffer {
    std::string version;
    std::string name;
    std::int64_t size = 0;
    std::map<std::string, std::string> notes;
    std::string action;
};

struct checkResult {
    std::string status;
    std::optional<releaseOffer> offer;
};

bool isReleaseVersion(std::string_view v);
bool isControllerVersion(std::string_view v);
bool isDigest(std::string_view v);

// Whether release version `release` is newer than controller version `controller`.
bool newerStableRelease(std::string_view release, std::string_view controller);

// The package suffix and the controller's action for a build; none for a combination
// that has no package.
struct assetKind {
    std::string_view suffix;
    std::string_view action;
};
std::optional<assetKind> selectAsset(std::string_view os, std::string_view arch);

// "Pelmora-Controller-" + version + "-" + suffix.
std::string assetName(std::string_view version, std::string_view suffix);
// Every package the updates directory may hold begins with it.
inline constexpr std::string_view packagePrefix = "Pelmora-";

// Evaluates a cache record against the controller version and this build's platform.
checkResult evaluate(const updateCache& cache, std::string_view controllerVersion, std::string_view os,
                     std::string_view arch);

// The manifest in a body (its first JSON value); an error when it does not decode.
// Validity is checked apart, by `valid`.
result<releaseManifest> parseManifest(std::string_view body);
// "check.json": its content, and its encoding.
result<updateCache> parseCache(std::string_view body);
std::string encodeCache(const updateCache& cache);
std::string encodeCheckResult(const checkResult& r);

// RFC 3339 text in UTC with nanoseconds, and its reading (any offset).
std::string formatTime(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view text);

}  // namespace pelmora
