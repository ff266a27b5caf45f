/*
 * Answers multicast DNS queries for one service type, so that the simulated phone can be found on
 * the network. `start` checks the options, opens one socket to listen and one to send, and hands
 * both to a coroutine on a thread of its own. That coroutine passes what it receives to
 * `mdnsReply`, which turns query bytes into reply bytes without any I/O, and sends the result out.
 * It holds references into the heap-allocated state, so the thread must be joined before that
 * state goes away, which `stop` sees to.
 */
#include "tools/phone-sim/mdns_responder.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ldns/ldns.h>

#include "core/base/text.h"

namespace pelmora {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Written with the closing dot because `ldns_rdf2str` prints names that way and `asksForService`
// compares the two as text.
constexpr std::string_view serviceType = "_pelmora._tcp.local.";
constexpr std::uint16_t mdnsPort = 5353;
constexpr const char* mdnsGroup = "224.0.0.251";
constexpr std::uint16_t cacheFlush = 0x8000;
constexpr std::size_t queryBufferSize = 9000;

// Frees the packet together with the records in its sections, so a record pushed into a packet
// must not be freed or pushed elsewhere.
struct pktFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using pktPtr = std::unique_ptr<ldns_pkt, pktFree>;

// Builds the name in wire form, a length byte before each label and a zero byte at the end:
// {"pelmora-phone", "local"} becomes 13, the 13 bytes, 5, the 5 bytes, 0, which is 21 bytes. Going
// through bytes rather than text keeps a dot inside the instance label. Labels must be 1 to 63
// bytes long, which `start` checks and this function does not.
ldns_rdf* nameOf(const std::vector<std::string_view>& labels) {
    std::string wire;
    for (auto label : labels) {
        wire += static_cast<char>(label.size());
        wire += label;
    }
    wire += '\0';
    return ldns_dname_new_frm_data(static_cast<std::uint16_t>(wire.size()), wire.data());
}

ldns_rdf* instanceName(const mdnsResponderOptions& o) { return nameOf({o.instance, "_pelmora", "_tcp", "local"}); }
ldns_rdf* hostName(const mdnsResponderOptions& o) { return nameOf({o.host, "local"}); }

// Takes over `owner`, which is freed with the record. The caller appends the data fields in the
// order the record type lays down and then passes the record to a packet.
ldns_rr* record(ldns_rdf* owner, ldns_rr_type type, bool unique, std::uint32_t ttl) {
    ldns_rr* rr = ldns_rr_new();
    ldns_rr_set_owner(rr, owner);
    ldns_rr_set_type(rr, type);
    ldns_rr_set_class(rr, static_cast<ldns_rr_class>(LDNS_RR_CLASS_IN | (unique ? cacheFlush : 0)));
    ldns_rr_set_ttl(rr, ttl);
    return rr;
}

bool asksForService(const ldns_pkt* query) {
    const ldns_rr_list* questions = ldns_pkt_question(query);
    for (std::size_t i = 0; questions && i < ldns_rr_list_rr_count(questions); ++i) {
        const ldns_rr* q = ldns_rr_list_rr(questions, i);
        const auto type = ldns_rr_get_type(q);
        if (type != LDNS_RR_TYPE_PTR && type != LDNS_RR_TYPE_ANY) continue;
        char* owner = ldns_rdf2str(ldns_rr_owner(q));
        const bool match = owner && equalFoldAscii(owner, serviceType);
        std::free(owner);
        if (match) return true;
    }
    return false;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> mdnsReply(std::span<const std::uint8_t> query,
                                                   const mdnsResponderOptions& options, bool legacy) {
    ldns_pkt* raw = nullptr;
    if (query.empty() || ldns_wire2pkt(&raw, query.data(), query.size()) != LDNS_STATUS_OK || !raw)
        return std::nullopt;
    const pktPtr in(raw);
    // Answers travel to the same group and port as queries. Without the QR test a responder could
    // take a response for a query and answer it.
    if (ldns_pkt_qr(in.get()) || ldns_pkt_get_opcode(in.get()) != LDNS_PACKET_QUERY || !asksForService(in.get()))
        return std::nullopt;

    const pktPtr out(ldns_pkt_new());
    ldns_pkt_set_id(out.get(), legacy ? ldns_pkt_id(in.get()) : 0);
    ldns_pkt_set_qr(out.get(), true);
    ldns_pkt_set_aa(out.get(), true);
    if (legacy) {
        const ldns_rr_list* questions = ldns_pkt_question(in.get());
        // The questions are cloned because both packets free their own records; sharing one would
        // free it twice.
        for (std::size_t i = 0; questions && i < ldns_rr_list_rr_count(questions); ++i)
            ldns_pkt_push_rr(out.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(questions, i)));
    }

    using placement = mdnsResponderOptions::placement;
    const auto sectionFor = [&](bool isPTR) {
        switch (options.records) {
            case placement::answerAndAdditional: return isPTR ? LDNS_SECTION_ANSWER : LDNS_SECTION_ADDITIONAL;
            case placement::additionalOnly: return LDNS_SECTION_ADDITIONAL;
            case placement::authorityOnly: return LDNS_SECTION_AUTHORITY;
        }
        return LDNS_SECTION_ANSWER;
    };

    // The PTR record is shared by every phone of the service type, so it carries no
    // cache-flush bit; the instance's own records do.
    ldns_rr* ptr = record(ldns_dname_new_frm_str(std::string(serviceType).c_str()), LDNS_RR_TYPE_PTR, false,
                          options.ttl);
    // The chain a browser follows starts here: PTR gives the instance name, SRV under that name
    // gives port and host, and A under the host gives the address. The names are built afresh for
    // each record because each record frees the names it holds.
    ldns_rr_push_rdf(ptr, instanceName(options));
    ldns_pkt_push_rr(out.get(), sectionFor(true), ptr);

    ldns_rr* srv = record(instanceName(options), LDNS_RR_TYPE_SRV, true, options.ttl);
    // SRV data goes in this order: priority, weight, port, target. The defaults give 0, 0, 47820,
    // pelmora-phone.local.
    ldns_rr_push_rdf(srv, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 0));
    ldns_rr_push_rdf(srv, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 0));
    ldns_rr_push_rdf(srv, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, options.servicePort));
    ldns_rr_push_rdf(srv, hostName(options));
    ldns_pkt_push_rr(out.get(), sectionFor(false), srv);

    ldns_rr* txt = record(instanceName(options), LDNS_RR_TYPE_TXT, true, options.ttl);
    // A TXT string carries its length in front: 3 for the three bytes of "v=1".
    static constexpr std::uint8_t txtData[] = {3, 'v', '=', '1'};
    ldns_rr_push_rdf(txt, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, sizeof txtData, txtData));
    ldns_pkt_push_rr(out.get(), sectionFor(false), txt);

    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(options.address, ec);
    // An address that does not parse leaves out the A record and keeps the others.
    if (!ec) {
        ldns_rr* a = record(hostName(options), LDNS_RR_TYPE_A, true, options.ttl);
        const auto bytes = address.to_bytes();
        ldns_rr_push_rdf(a, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, bytes.size(), bytes.data()));
        ldns_pkt_push_rr(out.get(), sectionFor(false), a);
    }

    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    if (ldns_pkt2wire(&wire, out.get(), &size) != LDNS_STATUS_OK || !wire) return std::nullopt;
    std::vector<std::uint8_t> bytes(wire, wire + size);
    std::free(wire);
    return bytes;
}

struct mdnsResponder::state {
    // The answer loop refers to these two; they outlive the io_context that ends it.
    mdnsResponderOptions options;
    std::atomic<std::size_t> answered{0};
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    std::mutex mu;
    // Guarded by mu.
    bool stopped = false;
};

namespace {

asio::awaitable<void> answerLoop(udp::socket listen, udp::socket send, const mdnsResponderOptions& options,
                                 std::atomic<std::size_t>& answered) {
    std::vector<std::uint8_t> buffer(queryBufferSize);
    const udp::endpoint group(asio::ip::make_address_v4(mdnsGroup), mdnsPort);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await listen.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        const bool legacy = from.port() != mdnsPort;
        auto reply = mdnsReply(std::span<const std::uint8_t>(buffer.data(), n), options, legacy);
        if (!reply) continue;
        auto [sendError, sent] = co_await send.async_send_to(asio::buffer(*reply), legacy ? from : group,
                                                              asio::as_tuple(asio::use_awaitable));
        // A reply counts once the send has succeeded, so a query whose reply could not be sent is
        // left out.
        if (!sendError) ++answered;
    }
}

}  // namespace

result<std::unique_ptr<mdnsResponder>> mdnsResponder::start(mdnsResponderOptions options) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(options.address, ec);
    if (ec) return std::unexpected(error("mdns responder: invalid address " + options.address));
    if (options.instance.empty() || options.instance.size() > 63 || options.host.empty() || options.host.size() > 63)
        return std::unexpected(error("mdns responder: names must be 1 to 63 bytes"));

    auto s = std::make_unique<state>();
    s->options = std::move(options);
    udp::socket listen(s->ioc), send(s->ioc);
    auto fail = [&](std::string_view step) {
        return std::unexpected(error("mdns responder: " + std::string(step) + ": " + ec.message()));
    };
    listen.open(udp::v4(), ec);
    // Each step runs only while `ec` is clear, which keeps the first error for the message.
    if (!ec) listen.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) listen.bind(udp::endpoint(asio::ip::address_v4::any(), mdnsPort), ec);
    if (ec) return fail("listen");
    // Only the memberships of this socket, not every group some other socket joined.
    const int off = 0;
    (void)::setsockopt(listen.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    listen.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4(mdnsGroup), address), ec);
    if (ec) return fail("join group");
    send.open(udp::v4(), ec);
    if (!ec) send.set_option(asio::socket_base::reuse_address(true), ec);
    // Replies leave from this address and port. With the default source port 5353 both sockets
    // hold the same port, which is why this one needs address reuse as well.
    if (!ec) send.bind(udp::endpoint(address, s->options.sourcePort), ec);
    if (!ec) send.set_option(asio::ip::multicast::outbound_interface(address), ec);
    if (!ec) send.set_option(asio::ip::multicast::hops(255), ec);
    if (ec) return fail("send socket");

    // Nothing of the loop runs until the thread below calls `run`. The references passed stay
    // valid when `s` is moved, because the state itself stays where it is on the heap.
    asio::co_spawn(s->ioc, answerLoop(std::move(listen), std::move(send), s->options, s->answered),
                   [](std::exception_ptr failure) {
                       if (!failure) return;
                       try {
                           std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                           std::fprintf(stderr, "mdns responder: %s\n", e.what());
                       }
                   });
    s->work.emplace(s->ioc.get_executor());
    // Captures the io_context's address and not `s`, which the next line moves from.
    s->thread = std::thread([ioc = &s->ioc] { ioc->run(); });
    return std::unique_ptr<mdnsResponder>(new mdnsResponder(std::move(s)));
}

mdnsResponder::mdnsResponder(std::unique_ptr<state> s) : state_(std::move(s)) {}

mdnsResponder::~mdnsResponder() { stop(); }

std::size_t mdnsResponder::answered() const { return state_->answered.load(); }

void mdnsResponder::stop() {
    {
        std::lock_guard lock(state_->mu);
        if (state_->stopped) return;
        state_->stopped = true;
    }
    state_->work.reset();
    // `run` returns without waiting for the pending receive. The suspended coroutine, and with it
    // both sockets, goes when the io_context is destroyed along with the state.
    state_->ioc.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace pelmora
