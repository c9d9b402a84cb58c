// A gate in front of a relay that fails it part-way.
#include "relay_gate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace hyldrex::test {
namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t port_of(const std::string& addr) {
    return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

}  // namespace

std::string loopback_addr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

RelayGate::RelayGate(const std::string& relay_addr, int pass) : relay_port_(port_of(relay_addr)), pass_(pass) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        throw std::runtime_error("relay gate: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = loopback_addr(ntohs(a.sin_port));
    thread_ = std::thread([this] { serve(); });
}

RelayGate::~RelayGate() {
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
    ::close(listen_fd_);
}

void RelayGate::serve() {
    for (int n = 0;; ++n) {
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        if (n < pass_) pump(client);
        ::close(client);
    }
}

void RelayGate::pump(int client) {
    // One connection at a time: relay clients make one request per connection, in turn.
    const int relay = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(relay_port_);
    if (relay < 0 || ::connect(relay, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (relay >= 0) ::close(relay);
        return;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {relay, POLLIN, 0}};
    int open_sides = 2;
    char buf[65536];
    while (open_sides > 0 && ::poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            const int to = i == 0 ? relay : client;
            if (got <= 0) {  // this side has finished sending: pass the end on
                ::shutdown(to, SHUT_WR);
                fds[i].fd = -1;
                --open_sides;
                continue;
            }
            for (ssize_t done = 0; done < got;) {
                const ssize_t w = ::send(to, buf + done, static_cast<std::size_t>(got - done), MSG_NOSIGNAL);
                if (w <= 0) break;
                done += w;
            }
        }
    }
    ::close(relay);
}

}  // namespace hyldrex::test
