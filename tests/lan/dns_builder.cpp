/*
 * Turns header fields and records into DNS wire bytes, most significant byte first, without
 * checking that the outcome is a valid message. Text names go through wireName when a record is
 * built, so a test can afterwards replace the owner or rdata with arbitrary bytes, and encode
 * still derives the section counts and rdata lengths from what the list then holds. The question
 * count is written as zero, which puts the first record at offset 12.
 */
#include "tests/lan/dns_builder.h"

namespace pelmora::testing {

namespace {

void put16(bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(bytes& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

}  // namespace

bytes wireName(std::string_view dotted) {
    bytes out;
    // An empty text and "." both skip the loop and give just the root byte. A trailing dot adds no
    // label, because the rest after it is empty.
    while (!dotted.empty() && dotted != ".") {
        const auto dot = dotted.find('.');
        // Without a further dot, find returns npos and substr takes the whole rest as the last
        // label.
        const auto label = dotted.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
    out.push_back(0);
    return out;
}

bytes ptrData(std::string_view target) { return wireName(target); }

bytes srvData(std::uint16_t port, std::string_view target) {
    bytes out;
    put16(out, 0);  // priority
    put16(out, 0);  // weight
    put16(out, port);
    const auto name = wireName(target);
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

bytes message::encode() const {
    bytes out;
    put16(out, id);
    // QR, and AA as responders set it; opcode 0.
    put16(out, static_cast<std::uint16_t>((response ? 0x8400 : 0) | (rcode & 0x0f)));
    std::uint16_t counts[3] = {0, 0, 0};
    // The index relies on section listing its values in the order of the header's count fields.
    for (const auto& r : records) ++counts[static_cast<int>(r.where)];
    put16(out, 0);
    put16(out, counts[0]);
    put16(out, counts[1]);
    put16(out, counts[2]);
    for (auto s : {section::answer, section::authority, section::additional}) {
        for (const auto& r : records) {
            if (r.where != s) continue;
            out.insert(out.end(), r.owner.begin(), r.owner.end());
            put16(out, r.type);
            put16(out, r.klass);
            put32(out, r.ttl);
            put16(out, static_cast<std::uint16_t>(r.rdata.size()));
            out.insert(out.end(), r.rdata.begin(), r.rdata.end());
        }
    }
    return out;
}

record ptr(std::string_view owner, std::string_view target, section where) {
    return record{.where = where, .owner = wireName(owner), .type = typePTR, .rdata = ptrData(target)};
}

record srv(std::string_view owner, std::uint16_t port, section where) {
    return record{.where = where, .owner = wireName(owner), .type = typeSRV, .rdata = srvData(port, "phone.local.")};
}

}  // namespace pelmora::testing
