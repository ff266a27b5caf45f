#include <stdbool.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

// Our headers first: ldns's common.h defines bool, true and false as macros unless
// <stdbool.h> came before it, and those macros break the standard headers after it.
#include "core/base/text.h"
#include "core/lan/discovery.h"

#include <ldns/ldns.h>

namespace pelmora {

namespace {

struct pktFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using pktPtr = std::unique_ptr<ldns_pkt, pktFree>;

constexpr std::string_view instanceSuffix = "._pelmora._tcp.local.";

// A domain name as its labels joined by dots, bytes as they are ("." for the root).
// Lengths come from the rdata itself, so each is checked against what is left.
std::optional<std::string> nameText(const ldns_rdf* rdf) {
    if (!rdf || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_DNAME) return std::nullopt;
    const std::uint8_t* data = ldns_rdf_data(rdf);
    const std::size_t size = ldns_rdf_size(rdf);
    if (!data) return std::nullopt;
    std::string out;
    std::size_t i = 0;
    while (i < size) {
        const std::size_t length = data[i];
        if (length == 0) return out.empty() ? std::string(".") : out;
        if (length > 63 || length >= size - i) return std::nullopt;
        out.append(reinterpret_cast<const char*>(data + i + 1), length);
        out += '.';
        i += 1 + length;
    }
    return std::nullopt;
}

// Removes every byte that does not start a valid sequence, keeping the rest.
std::string withoutInvalidUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t n = utf8SequenceAt(s, i).length; n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            ++i;
        }
    }
    return out;
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && equalFoldAscii(s.substr(s.size() - suffix.size()), suffix);
}

bool liveSRVFor(const std::vector<const ldns_rr*>& records, std::string_view instance) {
    for (const ldns_rr* rr : records) {
        if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_SRV || ldns_rr_ttl(rr) == 0) continue;
        const auto owner = nameText(ldns_rr_owner(rr));
        if (!owner || !equalFoldAscii(*owner, instance)) continue;
        // Priority, weight, port, target.
        if (ldns_rr_rd_count(rr) < 3) continue;
        const ldns_rdf* port = ldns_rr_rdf(rr, 2);
        if (!port || ldns_rdf_size(port) != 2) continue;
        if (ldns_rdf2native_int16(port) == phoneServicePort) return true;
    }
    return false;
}

// Steps over a name in wire form: labels up to the root label or a compression
// pointer, which ends it. False when the message ends first or a label is of a kind
// that is not in use.
bool skipName(std::span<const std::uint8_t> m, std::size_t& at) {
    // A name is at most 255 bytes, so at most 128 labels.
    for (int labels = 0; labels < 128 && at < m.size(); ++labels) {
        const std::uint8_t length = m[at];
        if ((length & 0xc0) == 0xc0) {
            at += 2;
            return at <= m.size();
        }
        if ((length & 0xc0) != 0) return false;
        at += 1 + length;
        if (length == 0) return at <= m.size();
    }
    return false;
}

// Whether the message carries a TSIG record; nothing when its records cannot be walked.
// mDNS answers are never signed, and ldns keeps only the last TSIG record of a message,
// losing the memory of any before it, so such a datagram never reaches it.
std::optional<bool> carriesTSIG(std::span<const std::uint8_t> m) {
    constexpr std::uint16_t typeTSIG = 250;
    if (m.size() < 12) return std::nullopt;
    const auto word = [&](std::size_t i) { return static_cast<std::uint16_t>(m[i] << 8 | m[i + 1]); };
    std::size_t at = 12;
    for (unsigned q = 0; q < word(4); ++q) {
        if (!skipName(m, at) || m.size() - at < 4) return std::nullopt;
        at += 4;
    }
    const unsigned records = unsigned{word(6)} + word(8) + word(10);
    for (unsigned r = 0; r < records; ++r) {
        if (!skipName(m, at) || m.size() - at < 10) return std::nullopt;
        if (word(at) == typeTSIG) return true;
        at += 10 + std::size_t{word(at + 8)};
        if (at > m.size()) return std::nullopt;
    }
    return false;
}

}  // namespace

std::optional<std::string> lanAnswer(std::span<const std::uint8_t> datagram) {
    // A DNS message never exceeds 64 KiB; nothing longer is handed to the parser.
    if (datagram.empty() || datagram.size() > 0xffff) return std::nullopt;
    if (carriesTSIG(datagram).value_or(true)) return std::nullopt;
    ldns_pkt* raw = nullptr;
    if (ldns_wire2pkt(&raw, datagram.data(), datagram.size()) != LDNS_STATUS_OK || !raw) return std::nullopt;
    const pktPtr pkt(raw);
    if (!ldns_pkt_qr(pkt.get()) || ldns_pkt_get_rcode(pkt.get()) != LDNS_RCODE_NOERROR) return std::nullopt;

    // Responders put the records a browser needs in either section; the authority
    // section holds the records of a probe, which announce nothing.
    std::vector<const ldns_rr*> records;
    for (const ldns_rr_list* section : {ldns_pkt_answer(pkt.get()), ldns_pkt_additional(pkt.get())}) {
        if (!section) continue;
        for (std::size_t i = 0; i < ldns_rr_list_rr_count(section); ++i) {
            if (const ldns_rr* rr = ldns_rr_list_rr(section, i)) records.push_back(rr);
        }
    }

    for (const ldns_rr* rr : records) {
        if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_PTR || ldns_rr_ttl(rr) == 0) continue;
        const auto owner = nameText(ldns_rr_owner(rr));
        if (!owner || !equalFoldAscii(*owner, lanServiceType)) continue;
        if (ldns_rr_rd_count(rr) < 1) continue;
        const auto instance = nameText(ldns_rr_rdf(rr, 0));
        if (!instance || !endsWithFold(*instance, instanceSuffix)) continue;
        if (!liveSRVFor(records, *instance)) continue;
        return withoutInvalidUTF8(std::string_view(*instance).substr(0, instance->size() - instanceSuffix.size()));
    }
    return std::nullopt;
}

result<std::vector<std::uint8_t>> lanQuery() {
    const pktPtr pkt(ldns_pkt_new());
    if (!pkt) return std::unexpected(error("dns query: out of memory"));
    ldns_pkt_set_id(pkt.get(), 0);
    ldns_rdf* name = ldns_dname_new_frm_str(std::string(lanServiceType).c_str());
    ldns_rr* question = ldns_rr_new();
    if (!name || !question) {
        if (name) ldns_rdf_deep_free(name);
        if (question) ldns_rr_free(question);
        return std::unexpected(error("dns query: out of memory"));
    }
    ldns_rr_set_owner(question, name);
    ldns_rr_set_type(question, LDNS_RR_TYPE_PTR);
    ldns_rr_set_class(question, LDNS_RR_CLASS_IN);
    ldns_rr_set_question(question, true);
    if (!ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, question)) {
        ldns_rr_free(question);
        return std::unexpected(error("dns query: cannot add the question"));
    }
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    if (ldns_pkt2wire(&wire, pkt.get(), &size) != LDNS_STATUS_OK || !wire) {
        return std::unexpected(error("dns query: cannot pack"));
    }
    std::vector<std::uint8_t> out(wire, wire + size);
    std::free(wire);
    return out;
}

}  // namespace pelmora
