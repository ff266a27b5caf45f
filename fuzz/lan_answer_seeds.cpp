// Writes the seed corpus of the lan_answer fuzz target: announcements as phones send
// them, a few near misses, and one message with compressed names. Run from the
// repository root after changing the seeds:
//   g++ -std=c++23 -I. fuzz/lan_answer_seeds.cpp tests/lan/dns_builder.cpp -o /tmp/seeds && /tmp/seeds
// The files are kept in the repository, so the fuzz run itself does not need this.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/lan/dns_builder.h"

using namespace pelmora::testing;

namespace {

constexpr const char* service = "_pelmora._tcp.local.";
constexpr const char* pixel = "Pixel 8._pelmora._tcp.local.";

record withTTL(record r, std::uint32_t ttl) {
    r.ttl = ttl;
    return r;
}

record withClass(record r, std::uint16_t klass) {
    r.klass = klass;
    return r;
}

record txt(std::string_view owner) {
    return record{.owner = wireName(owner), .type = typeTXT, .rdata = {5, 'v', 'e', '=', '1', '2'}};
}

record a(std::string_view owner, section where) {
    return record{.where = where, .owner = wireName(owner), .type = typeA, .rdata = {192, 168, 77, 20}};
}

// PTR and SRV with the instance and the target host written as pointers into the
// owner of the PTR, the way real responders pack their answers.
bytes compressed() {
    bytes out = {0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0};
    const bytes owner = wireName(service);  // at offset 12; "local" at 12 + 1 + 8 + 1 + 4
    out.insert(out.end(), owner.begin(), owner.end());
    const bytes ptrTail = {0, 12, 0, 1, 0, 0, 0, 120, 0, 10, 7, 'P', 'i', 'x', 'e', 'l', ' ', '8', 0xc0, 12};
    out.insert(out.end(), ptrTail.begin(), ptrTail.end());
    const std::uint8_t instance = static_cast<std::uint8_t>(out.size() - 10);
    const bytes srvRecord = {0xc0, instance, 0, 33, 0x80, 1, 0, 0, 0, 120, 0, 16, 0, 0, 0, 0, 0xba, 0xcc,
                             7, 'a', 'n', 'd', 'r', 'o', 'i', 'd', 0xc0, 12 + 1 + 8 + 1 + 4};
    out.insert(out.end(), srvRecord.begin(), srvRecord.end());
    return out;
}

}  // namespace

int main() {
    const std::filesystem::path dir = "fuzz/corpus/lan_answer";
    std::filesystem::create_directories(dir);
    const std::vector<std::pair<std::string, bytes>> seeds = {
        {"answer", message{.records = {ptr(service, pixel), srv(pixel, 47820)}}.encode()},
        {"answer_additional",
         message{.records = {ptr(service, pixel), srv(pixel, 47820, section::additional), txt(pixel),
                             a("phone.local.", section::additional)}}
             .encode()},
        {"answer_cache_flush",
         message{.records = {withClass(ptr(service, pixel), cacheFlushIN), withClass(srv(pixel, 47820), cacheFlushIN)}}
             .encode()},
        {"answer_utf8",
         message{.records = {ptr(service, "T\xc3\xa9l\xc3\xa9phone \xf0\x9f\x93\xb1\xff._pelmora._tcp.local."),
                             srv("t\xc3\xa9l\xc3\xa9phone \xf0\x9f\x93\xb1\xff._PELMORA._TCP.LOCAL.", 47820)}}
             .encode()},
        {"answer_compressed", compressed()},
        {"authority_only",
         message{.records = {ptr(service, pixel, section::authority), srv(pixel, 47820, section::authority)}}.encode()},
        {"ttl_zero", message{.records = {withTTL(ptr(service, pixel), 0), srv(pixel, 47820)}}.encode()},
        {"other_port", message{.records = {ptr(service, pixel), srv(pixel, 8080)}}.encode()},
        {"query", message{.response = false, .records = {ptr(service, pixel)}}.encode()},
        {"rcode", message{.rcode = 3, .records = {ptr(service, pixel), srv(pixel, 47820)}}.encode()},
    };
    for (const auto& [name, data] : seeds) {
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", name.c_str());
            return 1;
        }
    }
    return 0;
}
