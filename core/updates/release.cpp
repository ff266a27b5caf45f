/*
 * Decides whether a release is offered to the running controller, and converts the records behind
 * that decision to and from JSON. A manifest read by parseManifest can be stored in an
 * updateCache, which encodeCache and parseCache carry through text; evaluate turns the cache into
 * a status and perhaps an offer, and encodeCheckResult writes that out. Parsing checks the shape
 * of the JSON, not the meaning: the manifest's own rules are in valid(), which neither the parsers
 * nor evaluate call, so callers must do so. Versions are compared as text, which works because the
 * patterns refuse leading zeros.
 */
#include "core/updates/release.h"

#include <ctime>
#include <regex>

#include <boost/json/value.hpp>

#include "core/base/json.h"
#include "core/base/json_decode.h"
#include "core/base/text.h"

namespace pelmora {

namespace json = boost::json;

namespace {

// Three numbers without leading zeros: "1.10.0" matches, "1.02.0" and "v1.2.0" do not.
// compareComponent depends on this. The static is built on the first call and then reused, as
// compiling a regex is costly.
const std::regex& stablePattern() {
    static const std::regex pattern(R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$)");
    return pattern;
}

// Has one capturing group, the numeric part, which newerStableRelease reads as c[1]; keep any
// added group non-capturing. "1.4.0-rc.2" matches and captures "1.4.0", "1.4.0-dev" matches too,
// but "1.4.0-rc" does not.
const std::regex& controllerPattern() {
    static const std::regex pattern(
        R"(^((?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*))(?:-(?:dev|(?:beta|rc)\.(?:0|[1-9][0-9]*)))?$)");
    return pattern;
}

const std::regex& digestPattern() {
    static const std::regex pattern("^[a-f0-9]{64}$");
    return pattern;
}

// The whole text must match. It is passed as a pointer range since a string_view need not end in a
// null. The matches in `m` point into `text`, so the text must outlive them.
bool matches(std::string_view text, const std::regex& pattern, std::cmatch* m = nullptr) {
    std::cmatch local;
    return std::regex_match(text.data(), text.data() + text.size(), m ? *m : local, pattern);
}

// Components without leading zeros: more digits is larger, else byte order decides.
int compareComponent(std::string_view a, std::string_view b) {
    // "10" against "9" gives 1 by length, where byte order alone would put "10" first. No number
    // is ever formed, so a component of any length cannot overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Zero-width characters such as U+200B are not in this set, so a note made of them does not count
// as blank.
bool unicodeSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// Blank after trimming white space, Unicode's included (notes are written in Chinese too).
bool blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto seq = utf8SequenceAt(text, i);
        // A sequence of length 0 has to end the loop here, since `i` would not advance past it.
        // Such text counts as not blank.
        if (seq.length == 0 || !unicodeSpace(seq.codePoint)) return false;
        i += seq.length;
    }
    return true;
}

// Absent or null "assets" is not an error and leaves `out` unchanged. The map is built aside and
// moved in at the end, so an error half-way does not leave a partial list.
result<void> readAssets(const json::object& o, std::map<std::string, releaseAsset>& out) {
    const json::value* v = findMember(o, "assets");
    if (!v || v->is_null()) return {};
    if (!v->is_object()) return std::unexpected(error("json: member \"assets\" is not an object"));
    std::map<std::string, releaseAsset> assets;
    for (const auto& member : v->get_object()) {
        releaseAsset asset;
        auto fill = asRecord(member.value());
        if (!fill) return std::unexpected(fill.error());
        // Without a record the asset keeps size 0 and an empty digest, which evaluate reports as
        // statusInvalid if it is the asset chosen.
        if (*fill) {
            if (auto r = readMembers(**fill, "size", asset.size, "sha256", asset.sha256); !r) return r;
        }
        assets[std::string(member.key())] = std::move(asset);
    }
    out = std::move(assets);
    return {};
}

// On an error `m` may be partly filled; both callers then discard it.
result<void> readManifest(const json::object& o, releaseManifest& m) {
    if (auto r = readMembers(o, "tag", m.tag, "version", m.version, "notes", m.notes); !r) return r;
    return readAssets(o, m.assets);
}

// Must use the same member names as readManifest and readAssets, or a stored cache would not read
// back. The maps are ordered, so equal manifests give equal text.
void writeManifest(jsonWriter& w, const releaseManifest& m) {
    w.beginObject().member("tag", m.tag).member("version", m.version);
    w.key("notes").raw(encodeStringMap(m.notes));
    w.key("assets").beginObject();
    for (const auto& [name, asset] : m.assets) {
        w.key(name).beginObject().member("size", asset.size).member("sha256", asset.sha256).endObject();
    }
    w.endObject().endObject();
}

}  // namespace

bool isReleaseVersion(std::string_view v) { return matches(v, stablePattern()); }
bool isControllerVersion(std::string_view v) { return matches(v, controllerPattern()); }
bool isDigest(std::string_view v) { return matches(v, digestPattern()); }

// For version "1.4.0" the tag must be "v1.4.0". Notes in further languages are allowed and not
// looked at, and neither are the assets.
bool releaseManifest::valid() const {
    if (!isReleaseVersion(version) || tag != "v" + version) return false;
    for (const char* language : {"en", "zh"}) {
        auto it = notes.find(language);
        if (it == notes.end() || blank(it->second)) return false;
    }
    return true;
}

// False also when either version does not match its pattern, so evaluate reports a malformed
// release version as up to date.
bool newerStableRelease(std::string_view release, std::string_view controller) {
    std::cmatch r;
    std::cmatch c;
    if (!matches(release, stablePattern(), &r) || !matches(controller, controllerPattern(), &c)) return false;
    // The controller's numeric part, split at its dots.
    const std::string numeric = c[1].str();
    // A view into `numeric`, which is why that string is kept in a variable for the whole loop.
    std::string_view rest = numeric;
    for (std::size_t i = 1; i <= 3; ++i) {
        const auto dot = rest.find('.');
        const std::string_view component = rest.substr(0, dot);
        // "1.9.3" yields "1" and leaves "9.3", then "9" and "3". At the last component no dot is
        // found, substr takes all that remains and `rest` becomes empty.
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        const std::string releaseComponent = r[i].str();
        // The first differing component decides. Release 1.10.0 against controller 1.9.3: "1"
        // equals "1", then "10" beats "9", so the result is true and the third is not compared.
        if (const int order = compareComponent(releaseComponent, component); order != 0) return order > 0;
    }
    // With equal numbers, the texts differ only if the controller has a suffix: release "1.4.0" is
    // newer than "1.4.0-rc.1" but not than "1.4.0".
    return controller != release;
}

// Windows on arm64 gets the x64 package, and darwin, android and ios ignore the architecture. The
// views returned point at literals, so they stay valid.
std::optional<assetKind> selectAsset(std::string_view os, std::string_view arch) {
    if (os == "windows" && (arch == "amd64" || arch == "arm64")) return assetKind{"windows-x64.exe", "windows"};
    if (os == "darwin") return assetKind{"macos-universal.dmg", "open"};
    if (os == "linux" && arch == "amd64") return assetKind{"linux-x86_64.tar.gz", "linux"};
    if (os == "linux" && arch == "arm64") return assetKind{"linux-aarch64.tar.gz", "linux"};
    if (os == "android") return assetKind{"android.apk", "install"};
    if (os == "ios") return assetKind{"ios.ipa", "share"};
    return std::nullopt;
}

// evaluate looks this exact text up among the manifest's asset names; a change of form here would
// turn offers into statusNoAsset.
std::string assetName(std::string_view version, std::string_view suffix) {
    std::string name = "Pelmora-Controller-";
    name += version;
    name += '-';
    name += suffix;
    return name;
}

// The order of the tests sets the status reported: an unsupported controller version wins over a
// stored failure, and being up to date wins over a missing package.
checkResult evaluate(const updateCache& cache, std::string_view controllerVersion, std::string_view os,
                     std::string_view arch) {
    if (!isControllerVersion(controllerVersion)) return {std::string(statusUnsupported), {}};
    // Without a release the stored status is passed on as it is, even when empty.
    if (!cache.release) return {cache.status, {}};
    const releaseManifest& release = *cache.release;
    if (!newerStableRelease(release.version, controllerVersion)) return {std::string(statusUpToDate), {}};
    const auto kind = selectAsset(os, arch);
    if (!kind) return {std::string(statusNoAsset), {}};
    std::string name = assetName(release.version, kind->suffix);
    const auto asset = release.assets.find(name);
    if (asset == release.assets.end()) return {std::string(statusNoAsset), {}};
    // Size and digest come unchecked from the manifest, so they are tested here, for the chosen
    // asset alone.
    if (asset->second.size <= 0 || !isDigest(asset->second.sha256)) return {std::string(statusInvalid), {}};
    return {std::string(statusAvailable),
            releaseOffer{release.version, std::move(name), asset->second.size, release.notes,
                         std::string(kind->action)}};
}

result<releaseManifest> parseManifest(std::string_view body) {
    releaseManifest m;
    auto r = decodeRecord(body, [&](const json::object& o) { return readManifest(o, m); });
    if (!r) return std::unexpected(r.error());
    return m;
}

// The time is first read as text and converted after decoding, so a missing time and a malformed
// one give different errors.
result<updateCache> parseCache(std::string_view body) {
    updateCache cache;
    std::string checked;
    auto r = decodeRecord(body, [&](const json::object& o) -> result<void> {
        if (auto m = readMembers(o, "checked", checked, "status", cache.status); !m) return m;
        const json::value* release = findMember(o, "release");
        // No release is a normal record: evaluate then answers with the stored status.
        if (!release || release->is_null()) return {};
        auto fields = asRecord(*release);
        if (!fields) return std::unexpected(fields.error());
        releaseManifest m;
        if (*fields) {
            if (auto read = readManifest(**fields, m); !read) return read;
        }
        cache.release = std::move(m);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    if (checked.empty()) return std::unexpected(error("check cache without a time"));
    cache.checked = parseTime(checked);
    if (!cache.checked) return std::unexpected(error("check cache with a malformed time"));
    return cache;
}

std::string encodeCache(const updateCache& cache) {
    jsonWriter w;
    w.beginObject();
    // parseCache refuses a record without a time, so an unset one is written as the epoch,
    // "1970-01-01T00:00:00Z".
    w.member("checked", cache.checked ? formatTime(*cache.checked) : formatTime({}));
    w.member("status", cache.status);
    if (cache.release) {
        w.key("release");
        writeManifest(w, *cache.release);
    }
    w.endObject();
    return std::move(w).text();
}

std::string encodeCheckResult(const checkResult& r) {
    jsonWriter w;
    w.beginObject().member("status", r.status);
    if (r.offer) {
        w.key("offer").beginObject().member("version", r.offer->version).member("name", r.offer->name);
        w.member("size", r.offer->size);
        w.key("notes").raw(encodeStringMap(r.offer->notes));
        w.member("action", r.offer->action).endObject();
    }
    w.endObject();
    return std::move(w).text();
}

std::string formatTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto since = t.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto nanos = duration_cast<nanoseconds>(since - secs).count();
    // duration_cast truncates towards zero, so times before 1970 leave a negative rest. For -1.5
    // s, -1 s and -500000000 ns become -2 s and +500000000 ns, printed as 23:59:58.5.
    if (nanos < 0) {
        secs -= seconds(1);
        nanos += 1000000000;
    }
    const std::time_t whole = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&whole, &tm);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(text, n);
    // Trailing zeros go: 500000000 becomes ".500000000" and then ".5". Since the value is not 0, a
    // non-zero digit stops the trimming before the dot.
    if (nanos != 0) {
        char fraction[32];
        std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
        std::string f(fraction);
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    out += 'Z';
    return out;
}

std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        // This bounds check also guards the separators: once the seconds have been read, the text
        // has at least 19 characters and the fixed positions below exist.
        if (at + n > text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    // Second 60 is let through for leap seconds, and timegm carries it into the next minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::size_t at = 19;
    long long nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t count = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits after the ninth are consumed but dropped, not rounded.
            if (count < 9) nanos = nanos * 10 + (text[at] - '0');
            ++count;
            ++at;
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".5" gives 5, then eight multiplications make it
        // 500000000.
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }
    long offset = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
        if (!oh || !om || text[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        // The offset is later subtracted to reach UTC: 08:00:00+08:00 has offset 28800 and becomes
        // 00:00:00Z.
        offset = (*oh * 3600L + *om * 60L) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // timegm reads the fields as UTC whatever the process's time zone is; mktime would apply the
    // local one.
    const std::time_t utc = timegm(&tm) - offset;
    // The clock counts nanoseconds in 64 bits: a few centuries either side of 1970.
    using clockSeconds = std::chrono::duration<long long>;
    // One second is held back so that adding the fraction below cannot overflow the clock.
    constexpr long long limit =
        std::chrono::duration_cast<clockSeconds>(std::chrono::system_clock::duration::max()).count() - 1;
    if (utc > limit || utc < -limit) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(utc)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

}  // namespace pelmora
