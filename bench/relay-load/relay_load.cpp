// Load for the relay benchmark (scripts/bench-relay): writes a pre-filled
// snapshot, and drives acknowledged deposits from N concurrent clients over
// loopback for a fixed time, against the relay or, with the same clients and
// the same one-request-in-flight pattern, against a Redis server's RPUSH.
//
// usage: hyldrex-relay-load prefill PATH COUNT SIZE
//        hyldrex-relay-load deposit relay|redis PORT CLIENTS SECONDS SIZE
//        hyldrex-relay-load rpush PORT COUNT SIZE          (pre-fills Redis)
// `deposit` prints one line: "acks N seconds S".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <hyldrex/bytes.hpp>
#include <hyldrex/relay.hpp>

namespace {

using namespace hyldrex;
using Clock = std::chrono::steady_clock;

uint64_t unix_now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

int connect_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void send_all(int fd, std::span<const uint8_t> b) {
    for (std::size_t done = 0; done < b.size();) {
        const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<std::size_t>(n);
    }
}

void recv_all(int fd, uint8_t* out, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const ssize_t got = ::recv(fd, out + done, n - done, 0);
        if (got <= 0) throw std::runtime_error("connection ended");
        done += static_cast<std::size_t>(got);
    }
}

Bytes filler(std::size_t size, std::mt19937_64& rng) {
    Bytes b(size);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

/// One relay deposit: the frame out, the type-14 reply back.
struct RelayClient {
    int fd;
    std::mt19937_64 rng;
    RelayToken token{};
    Bytes blob;
    uint64_t sent = 0;

    RelayClient(uint16_t port, std::size_t size, unsigned seed) : fd(connect_loopback(port)), rng(seed) {
        for (auto& x : token) x = static_cast<uint8_t>(rng());
        blob = filler(size, rng);
    }
    void once() {
        blob[0] = static_cast<uint8_t>(rng());  // every blob its own
        // A fresh token now and then, as many senders would use: one token
        // holds only so much.
        if (++sent % 1000 == 0)
            for (auto& x : token) x = static_cast<uint8_t>(rng());
        const auto req = build_deposit(std::nullopt, token, unix_now(), blob, 0);
        const Bytes payload = encode_request(*req, blob);
        Bytes frame(frame_header_size);
        frame[0] = 1;
        frame[1] = static_cast<uint8_t>(RelayFrame::Deposit);
        store_u32_be(frame.data() + 2, static_cast<uint32_t>(payload.size()));
        frame.insert(frame.end(), payload.begin(), payload.end());
        send_all(fd, frame);
        uint8_t head[frame_header_size];
        recv_all(fd, head, sizeof head);
        Bytes rest(load_u32_be(head + 2));
        recv_all(fd, rest.data(), rest.size());
        if (head[1] != static_cast<uint8_t>(RelayFrame::Stored))
            throw std::runtime_error("deposit refused: " + std::string(rest.begin(), rest.end()));
    }
};

/// One RPUSH of a value of the same size onto one list: the command out, the
/// integer reply back.
struct RedisClient {
    int fd;
    std::mt19937_64 rng;
    Bytes command;
    std::size_t value_at;

    RedisClient(uint16_t port, std::size_t size, unsigned seed) : fd(connect_loopback(port)), rng(seed) {
        const std::string head = "*3\r\n$5\r\nRPUSH\r\n$5\r\nrelay\r\n$" + std::to_string(size) + "\r\n";
        command.assign(head.begin(), head.end());
        value_at = command.size();
        const Bytes value = filler(size, rng);
        command.insert(command.end(), value.begin(), value.end());
        command.insert(command.end(), {'\r', '\n'});
    }
    void once() {
        command[value_at] = static_cast<uint8_t>(rng());
        send_all(fd, command);
        read_reply();
    }
    void read_reply() {
        // ":<n>\r\n", or an error line.
        std::string line;
        uint8_t c = 0;
        while (c != '\n') {
            recv_all(fd, &c, 1);
            line += static_cast<char>(c);
        }
        if (line[0] != ':') throw std::runtime_error("redis: " + line);
    }
};

template <typename Client>
void drive(uint16_t port, int clients, double seconds, std::size_t size) {
    std::vector<std::unique_ptr<Client>> conns;
    for (int i = 0; i < clients; ++i) conns.push_back(std::make_unique<Client>(port, size, 1000u + static_cast<unsigned>(i)));
    std::atomic<uint64_t> acks{0};
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (auto& c : conns) {
        threads.emplace_back([&, client = c.get()] {
            try {
                while (!stop.load(std::memory_order_relaxed)) {
                    client->once();
                    acks.fetch_add(1, std::memory_order_relaxed);
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "relay-load: %s\n", e.what());
                ++failed;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& c : conns) ::close(c->fd);
    if (failed) std::exit(1);
    std::printf("acks %llu seconds %.3f\n", static_cast<unsigned long long>(acks.load()), elapsed);
}

void prefill_snapshot(const std::string& path, uint64_t count, std::size_t size) {
    std::mt19937_64 rng{7};
    std::ofstream out{path, std::ios::binary};
    uint8_t n[4];
    store_u32_be(n, static_cast<uint32_t>(count));
    out.write(reinterpret_cast<const char*>(n), 4);
    const uint64_t now = unix_now();
    RelayToken token{};
    Bytes blob = filler(size, rng);
    for (uint64_t i = 0; i < count; ++i) {
        if (i % 10 == 0)  // ten blobs per token
            for (auto& x : token) x = static_cast<uint8_t>(rng());
        blob[0] = static_cast<uint8_t>(i);
        ByteWriter w;
        w.put(token);
        w.put_u64_be(now);
        w.put_u32_be(static_cast<uint32_t>(size));
        w.put(blob);
        const Bytes rec = std::move(w).finish();
        out.write(reinterpret_cast<const char*>(rec.data()), static_cast<std::streamsize>(rec.size()));
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

void prefill_redis(uint16_t port, uint64_t count, std::size_t size) {
    RedisClient c{port, size, 7};
    // Pipelined in batches: filling is not what is measured.
    constexpr uint64_t batch = 256;
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min(batch, count - done);
        Bytes many;
        for (uint64_t i = 0; i < n; ++i) many.insert(many.end(), c.command.begin(), c.command.end());
        send_all(c.fd, many);
        for (uint64_t i = 0; i < n; ++i) c.read_reply();
        done += n;
    }
    ::close(c.fd);
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: hyldrex-relay-load prefill PATH COUNT SIZE\n"
                 "       hyldrex-relay-load deposit relay|redis PORT CLIENTS SECONDS SIZE\n"
                 "       hyldrex-relay-load rpush PORT COUNT SIZE\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    try {
        if (a.size() == 4 && a[0] == "prefill") {
            prefill_snapshot(a[1], std::stoull(a[2]), std::stoul(a[3]));
        } else if (a.size() == 4 && a[0] == "rpush") {
            prefill_redis(static_cast<uint16_t>(std::stoul(a[1])), std::stoull(a[2]), std::stoul(a[3]));
        } else if (a.size() == 6 && a[0] == "deposit") {
            const auto port = static_cast<uint16_t>(std::stoul(a[2]));
            const int clients = std::stoi(a[3]);
            const double seconds = std::stod(a[4]);
            const std::size_t size = std::stoul(a[5]);
            if (a[1] == "relay") drive<RelayClient>(port, clients, seconds, size);
            else if (a[1] == "redis") drive<RedisClient>(port, clients, seconds, size);
            else usage();
        } else {
            usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay-load: %s\n", e.what());
        return 1;
    }
    return 0;
}
