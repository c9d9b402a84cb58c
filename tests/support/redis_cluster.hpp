// A real Redis Cluster on loopback for the tests of the relay's cluster store:
// primaries with one replica each, every node a redis-server process in its
// own temporary directory, writes flushed at every command (appendfsync
// always), ended by its PID.
#pragma once

#include <csignal>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing.hpp"

namespace hyldrex::test {

class LocalRedisCluster {
public:
    struct Node {
        uint16_t port = 0;
        uint16_t bus = 0;
        std::unique_ptr<TempDir> dir;
        std::unique_ptr<Process> proc;
        std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
    };

    /// Starts `primaries` primaries and as many replicas, joins them with
    /// redis-cli --cluster create and waits until every slot is served and
    /// every primary has its replica in sync.
    explicit LocalRedisCluster(int primaries = 3) {
        for (int i = 0; i < 2 * primaries; ++i) {
            Node n;
            n.port = free_port();
            do n.bus = free_port();
            while (n.bus == n.port);
            n.dir = std::make_unique<TempDir>();
            nodes_.push_back(std::move(n));
            start(nodes_.size() - 1);
        }
        std::vector<std::string> argv{"/usr/bin/redis-cli", "--cluster", "create"};
        for (const Node& n : nodes_) argv.push_back(n.addr());
        for (const char* a : {"--cluster-replicas", "1", "--cluster-yes"}) argv.push_back(a);
        const RunResult r = run(argv, nodes_[0].dir->path(), {}, {}, 60s);
        if (r.status != 0) throw std::runtime_error("redis-cli --cluster create failed: " + r.out + r.err);
        if (!wait_healthy(60s)) throw std::runtime_error("the cluster did not become healthy: " + describe());
    }

    /// The seed list of HYLDREX_RELAY_REDIS: every node.
    std::string seeds() const {
        std::string s;
        for (const Node& n : nodes_) s += (s.empty() ? "" : ",") + n.addr();
        return s;
    }
    std::size_t size() const { return nodes_.size(); }
    const Node& node(std::size_t i) const { return nodes_.at(i); }

    /// redis-cli against node `i`: its standard output, or throws on failure.
    std::string cli(std::size_t i, std::vector<std::string> args) const {
        std::vector<std::string> argv{"/usr/bin/redis-cli", "-p", std::to_string(nodes_.at(i).port)};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = run(argv, "/", {}, {}, 20s);
        if (r.status != 0) throw std::runtime_error("redis-cli failed: " + r.err);
        return r.out;
    }
    bool running(std::size_t i) const { return nodes_.at(i).proc != nullptr; }

    /// The node ids, primaries and slots as CLUSTER NODES shows them from node `from`.
    struct NodeView {
        std::string id;
        uint16_t port = 0;
        bool primary = false;
        bool failed = false;
        std::string primary_id;  // for a replica
        std::vector<std::pair<int, int>> slots;
    };
    std::vector<NodeView> view(std::size_t from) const {
        std::vector<NodeView> out;
        for (const std::string& line : lines_of(cli(from, {"CLUSTER", "NODES"}))) {
            std::istringstream in{line};
            NodeView v;
            std::string addr, flags, link, word;
            in >> v.id >> addr >> flags >> v.primary_id >> word >> word >> word >> link;
            if (v.id.empty()) continue;
            v.port = static_cast<uint16_t>(std::stoi(addr.substr(addr.find(':') + 1, addr.find('@') - addr.find(':') - 1)));
            v.primary = flags.find("master") != std::string::npos;
            v.failed = flags.find("fail") != std::string::npos && flags.find("fail?") == std::string::npos;
            while (in >> word) {
                if (word.front() == '[') continue;  // a slot being migrated
                const auto dash = word.find('-');
                const int lo = std::stoi(word.substr(0, dash));
                v.slots.emplace_back(lo, dash == std::string::npos ? lo : std::stoi(word.substr(dash + 1)));
            }
            out.push_back(std::move(v));
        }
        return out;
    }
    /// The index of the node serving `slot` as primary, as node `from` sees it.
    std::size_t primary_of(int slot, std::size_t from) const {
        for (const NodeView& v : view(from))
            if (v.primary && !v.failed)
                for (auto [lo, hi] : v.slots)
                    if (slot >= lo && slot <= hi) return index_of(v.port);
        throw std::runtime_error("no primary serves slot " + std::to_string(slot));
    }
    std::string id_of(std::size_t i) const {
        for (const NodeView& v : view(i))
            if (v.port == nodes_.at(i).port) return v.id;
        throw std::runtime_error("node not in its own view");
    }

    /// Ends node `i` at once (SIGKILL), as a crash would.
    void crash(std::size_t i) {
        Node& n = nodes_.at(i);
        ::kill(n.proc->pid(), SIGKILL);
        n.proc->wait_exit(10s);
        n.proc.reset();
    }
    /// Starts node `i` again from its directory (it rejoins with its old identity).
    void restart(std::size_t i) { start(i); }

    /// Every running node sees every slot served, no running node failed, and
    /// every primary serving slots has a replica in sync.
    bool healthy() const {
        try {
            std::size_t in_sync = 0, serving = 0;
            for (std::size_t i = 0; i < nodes_.size(); ++i) {
                if (!running(i)) continue;
                const std::string info = cli(i, {"CLUSTER", "INFO"});
                if (info.find("cluster_state:ok") == std::string::npos ||
                    info.find("cluster_slots_ok:16384") == std::string::npos)
                    return false;
                const std::string repl = cli(i, {"INFO", "replication"});
                if (repl.find("role:master") != std::string::npos) {
                    bool has_slots = false;
                    for (const NodeView& v : view(i))
                        if (v.port == nodes_[i].port) has_slots = !v.slots.empty();
                    if (!has_slots) continue;
                    ++serving;
                    if (repl.find("state=online") != std::string::npos) ++in_sync;
                }
            }
            return serving > 0 && in_sync == serving;
        } catch (const std::exception&) {
            return false;
        }
    }
    bool wait_healthy(std::chrono::milliseconds limit) const {
        return poll(limit, [&] { return healthy(); });
    }

    /// Polls `cond` every 50 ms until it holds or `limit` passes.
    template <typename Cond>
    static bool poll(std::chrono::milliseconds limit, Cond cond) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (cond()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
    }

    std::string describe() const {
        std::string s;
        for (std::size_t i = 0; i < nodes_.size(); ++i)
            if (running(i)) s += nodes_[i].addr() + ": " + nodes_[i].proc->out() + "\n";
        return s;
    }

    std::size_t index_of(uint16_t port) const {
        for (std::size_t i = 0; i < nodes_.size(); ++i)
            if (nodes_[i].port == port) return i;
        throw std::runtime_error("unknown port");
    }

private:
    void start(std::size_t i) {
        Node& n = nodes_.at(i);
        std::vector<std::string> argv{"/usr/bin/redis-server",
                                      "--port", std::to_string(n.port),
                                      "--bind", "127.0.0.1",
                                      "--dir", n.dir->path(),
                                      "--cluster-enabled", "yes",
                                      "--cluster-config-file", "nodes.conf",
                                      "--cluster-port", std::to_string(n.bus),
                                      "--cluster-node-timeout", "1000",
                                      "--cluster-replica-validity-factor", "0",
                                      "--appendonly", "yes",
                                      "--appendfsync", "always",
                                      "--save", "",
                                      "--repl-diskless-sync", "yes",
                                      "--repl-diskless-sync-delay", "0",
                                      "--daemonize", "no",
                                      "--loglevel", "notice"};
        n.proc = std::make_unique<Process>(argv, n.dir->path());
        if (!n.proc->wait_for(Process::Stream::Out, "Ready to accept connections", 30s))
            throw std::runtime_error("redis-server did not start: " + n.proc->out() + n.proc->err());
    }
    std::vector<Node> nodes_;
};

}  // namespace hyldrex::test
