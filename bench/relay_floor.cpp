/*
 * Joins two loopback TCP pairs into a chain from client to relayFront, then relayBack to peer, and
 * times small messages going down it and back. The calling thread is the client, a second thread
 * copies bytes between the two middle sockets, and a third echoes at the far end. Only the copying
 * thread's CPU time is counted. The end of the client's stream passes along the chain and stops
 * both threads, which are joined before the sockets are closed and the figures worked out.
 */
#include "bench/relay_floor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

namespace pelmora::bench {

namespace {

// A connected pair of loopback TCP sockets, both with Nagle off.
result<std::pair<int, int>> tcpPair() {
    // The listener serves just one connection and is closed on each way out.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return std::unexpected(error::fromErrno(errno));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    // The address is bound with port 0, so the kernel picks a free port; getsockname writes it
    // back into at, which connect then uses.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
        ::close(listener);
        return std::unexpected(error::fromErrno(errno));
    }
    const int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (a < 0 || ::connect(a, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        if (a >= 0) ::close(a);
        ::close(listener);
        return std::unexpected(error::fromErrno(errno));
    }
    // One thread can connect first and accept afterwards, because the kernel completes the
    // handshake for a listening socket.
    const int b = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (b < 0) {
        ::close(a);
        return std::unexpected(error::fromErrno(errno));
    }
    const int one = 1;
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::pair{a, b};
}

double threadCpuMicros() {
    // RUSAGE_THREAD covers the calling thread alone, so both readings must be taken inside the
    // relay thread.
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// Blocks until `n` bytes came or the connection ended.
bool receiveAll(int fd, char* into, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
        // TCP may deliver an echo in several pieces, so reading goes on at the offset reached so
        // far.
        const ssize_t r = ::recv(fd, into + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

result<floorFigures> measureRelayFloor(unsigned rate, std::size_t bytes, std::chrono::seconds duration) {
    auto clientSide = tcpPair();
    if (!clientSide) return std::unexpected(clientSide.error());
    auto peerSide = tcpPair();
    if (!peerSide) {
        ::close(clientSide->first);
        ::close(clientSide->second);
        return std::unexpected(peerSide.error());
    }
    const auto [client, relayFront] = *clientSide;
    const auto [relayBack, peer] = *peerSide;

    std::thread echo([peer] {
        std::vector<char> buf(64 * 1024);
        for (;;) {
            // A return of 0 is the relay's shutdown and ends the echo.
            const ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
            if (n <= 0 || ::send(peer, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::shutdown(peer, SHUT_WR);
    });
    // Written by the relay thread before it ends; read after the join.
    double relayCpu = 0;
    std::thread relay([&, front = relayFront, back = relayBack] {
        const double start = threadCpuMicros();
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = front;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, front, &ev);
        ev.data.fd = back;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, back, &ev);
        std::vector<char> buf(64 * 1024);
        for (bool done = false; !done;) {
            epoll_event ready[2];
            const int k = ::epoll_wait(ep, ready, 2, -1);
            if (k < 0) break;
            for (int i = 0; i < k && !done; ++i) {
                const int from = ready[i].data.fd;
                // MSG_DONTWAIT keeps a wakeup without data from blocking the thread while the
                // other socket has some; EAGAIN then just leads back to epoll_wait.
                const ssize_t n = ::recv(from, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) done = true;
                if (n > 0 && ::send(from == front ? back : front, buf.data(), static_cast<std::size_t>(n),
                                    MSG_NOSIGNAL) != n)
                    done = true;
            }
        }
        ::close(ep);
        // Taken before the thread ends, as its usage cannot be read from outside afterwards.
        relayCpu = threadCpuMicros() - start;
        ::shutdown(back, SHUT_WR);
        ::shutdown(front, SHUT_WR);
    });

    using clock = std::chrono::steady_clock;
    std::vector<char> input(bytes, 'i');
    std::vector<char> answer(bytes);
    std::vector<double> trips;
    const auto start = clock::now();
    // A rate of 1000 gives 1,000,000 ns; a rate of 0 counts as 1, which avoids a division by zero.
    const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max(1u, rate));
    bool failed = false;
    // Send times are counted from the start, so delays do not add up. With a 1 ms period and a
    // first trip of 2.5 ms, the inputs due at 1 and 2 ms go out without sleeping.
    for (auto next = start; clock::now() - start < duration; next += period) {
        std::this_thread::sleep_until(next);
        const auto sent = clock::now();
        if (::send(client, input.data(), input.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(input.size()) ||
            !receiveAll(client, answer.data(), answer.size())) {
            failed = true;
            break;
        }
        trips.push_back(std::chrono::duration<double, std::micro>(clock::now() - sent).count());
    }
    const double seconds = std::chrono::duration<double>(clock::now() - start).count();
    ::shutdown(client, SHUT_WR);
    // The client's shutdown makes the relay read 0 and shut both its sockets, which in turn ends
    // the echo thread. Without it both joins would wait forever.
    relay.join();
    echo.join();
    for (int fd : {client, relayFront, relayBack, peer}) ::close(fd);
    if (failed || trips.empty()) return std::unexpected(error("the bare relay's echo failed"));
    // Only the middle element has to be in its sorted place; for an even count it is the upper of
    // the two middle ones.
    std::nth_element(trips.begin(), trips.begin() + trips.size() / 2, trips.end());
    // 250,000 us of CPU over 10 seconds is 2.5 percent of one core.
    return floorFigures{.relayCpuPercent = 100 * relayCpu / 1e6 / seconds,
                        .roundTripP50us = trips[trips.size() / 2]};
}

}  // namespace pelmora::bench
