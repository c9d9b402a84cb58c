// The relay on Redis Cluster: relay processes on a real local cluster (three
// primaries, three replicas), started once for the whole suite, with
// clients speaking frames by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <hyldrex/relay.hpp>

#include "redis_cluster.hpp"
#include "relay/redis_cluster.hpp"
#include "testing.hpp"

namespace hyldrex::test {
namespace {

using Stream = Process::Stream;
using Reply = FrameConn::Reply;

// Copies the text byte by byte, with no terminator, so an empty string gives an empty blob.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Seconds since the Unix epoch, put into each request as its time.
uint64_t unix_now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A static generator shared by every caller; the mutex lets threads draw tokens at once, and each
// byte keeps the low 8 bits of one 64-bit draw.
RelayToken random_token() {
    static std::mutex mu;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock{mu};
    RelayToken t;
    for (auto& b : t) b = static_cast<uint8_t>(rng());
    return t;
}

// The braces form a Redis Cluster hash tag, so only the token's hex picks the key's slot.
std::string list_key(const RelayToken& t) { return "hx:{" + to_hex(t) + "}"; }

// Created once for the suite in SetUpTestSuite and deleted in TearDownTestSuite; null outside it.
LocalRedisCluster* cluster = nullptr;

class RelayCluster : public ::testing::Test {
protected:
    // One local cluster is shared by every test of the suite, so a test must leave it healthy or
    // the next SetUp waits for it.
    static void SetUpTestSuite() { cluster = new LocalRedisCluster(3); }
    static void TearDownTestSuite() {
        delete cluster;
        cluster = nullptr;
    }
    void SetUp() override {
        // A test that crashed a node leaves it restarted and in sync.
        ASSERT_TRUE(cluster->wait_healthy(60s)) << cluster->describe();
    }
};

/// A relay process on the cluster, its banner printed.
struct ClusterRelay {
    TempDir dir;
    uint16_t port = free_port();
    std::unique_ptr<Process> p;

    // Without a suite cluster the seeds default to empty, so tests outside that suite pass their
    // own seed address.
    explicit ClusterRelay(const EnvChanges& extra = {}, std::string seeds = cluster ? cluster->seeds() : "") {
        EnvChanges env = clean_env;
        // These are unset so that only the values set below, and those in `extra`, reach the
        // relay.
        for (const char* name : {"HYLDREX_RELAY_KEY", "HYLDREX_RELAY_TTL", "HYLDREX_RELAY", "HYLDREX_RELAY_REDIS_PASSWORD",
                                 "HYLDREX_RELAY_REDIS_REPLICAS"})
            env.emplace_back(name, std::nullopt);
        // Difficulty 0, matching the requests that Client builds with difficulty 0.
        env.emplace_back("HYLDREX_RELAY_POW", "0");
        env.emplace_back("HYLDREX_RELAY_REDIS", seeds);
        // Set, to show that it is not used: nothing may appear there.
        env.emplace_back("HYLDREX_RELAY_DATA", dir.file("relay-store.bin"));
        // Added last, so a test's own settings come after the defaults above.
        env.insert(env.end(), extra.begin(), extra.end());
        p = std::make_unique<Process>(std::vector<std::string>{demo_bin(), "relay", "127.0.0.1:" + std::to_string(port)},
                                      dir.path(), env);
        // Waits for the newline after "persists to " so that the whole banner line is in out()
        // before a test reads it.
        if (!p->wait_for(Stream::Out, "persists to ") || !p->wait_for(Stream::Out, "\n"))
            throw std::runtime_error("relay did not start: " + p->out() + p->err());
    }
};

/// A client connection speaking the relay protocol at difficulty 0.
struct Client {
    FrameConn conn;
    explicit Client(const ClusterRelay& r) : conn(r.port) {}

    static Bytes payload(RelayOp op, const RelayToken& token, std::span<const uint8_t> blob = {}) {
        // Each call stamps the current time and builds at difficulty 0, so two calls give two
        // distinct requests while one payload resent is the same request.
        const auto req = build(op, std::nullopt, token, unix_now(), blob, 0);
        if (!req) throw std::runtime_error("no request");
        return encode_request(*req, blob);
    }
    std::optional<Reply> ask(RelayOp op, std::span<const uint8_t> payload) {
        // A failed send gives nullopt, which describe reports as "closed".
        if (!conn.send_frame(static_cast<uint8_t>(request_frame(op)), payload)) return std::nullopt;
        // Waits up to 30 seconds for the relay's answer frame.
        return conn.read_frame(30s);
    }
    /// "stored", "rejected: REASON", or what else came back.
    std::string deposit(const RelayToken& token, std::string_view blob) {
        return describe(ask(RelayOp::Deposit, payload(RelayOp::Deposit, token, bytes_of(blob))));
    }
    std::vector<std::string> read(RelayOp op, const RelayToken& token) {
        const auto r = ask(op, payload(op, token));
        // Anything but a Blobs frame throws, with the reply described, so a refusal or a closed
        // connection stops the test instead of reading as empty.
        if (!r || r->type != static_cast<uint8_t>(RelayFrame::Blobs)) throw std::runtime_error("read: " + describe(r));
        std::vector<std::string> out;
        for (const Bytes& b : decode_blobs(r->payload)) out.push_back(text_of(b));
        return out;
    }
    std::vector<std::string> pull(const RelayToken& token) { return read(RelayOp::Pull, token); }
    std::vector<std::string> peek(const RelayToken& token) { return read(RelayOp::Peek, token); }

    static std::string describe(const std::optional<Reply>& r) {
        if (!r) return "closed";
        if (r->type == static_cast<uint8_t>(RelayFrame::Stored)) return "stored";
        if (r->type == static_cast<uint8_t>(RelayFrame::Reject)) return "rejected: " + text_of(r->payload);
        return "type " + std::to_string(r->type);
    }
};

/// Whether the list key of `token` exists on the node serving its slot.
bool key_exists(const RelayToken& token) {
    const std::string key = list_key(token);
    // Asks node 0 which primary serves the key's slot and runs EXISTS there, where the key lives.
    const std::size_t node = cluster->primary_of(demo::key_slot(key), 0);
    // EXISTS answers 1 when the key is there and 0 when it is not.
    return cluster->cli(node, {"EXISTS", key}).find('1') != std::string::npos;
}

TEST_F(RelayCluster, TwoRelaysShareTheBlobsAndTheReplayCache) {
    ClusterRelay a, b;
    EXPECT_NE(a.p->out().find("persists to Redis Cluster at 127.0.0.1:"), std::string::npos) << a.p->out();
    // Deposits through one relay, peeks and pulls through the other.
    Client ca{a}, cb{b};
    const RelayToken t = random_token();
    ASSERT_EQ(ca.deposit(t, "first"), "stored");
    ASSERT_EQ(ca.deposit(t, ""), "stored");
    ASSERT_EQ(ca.deposit(t, "third"), "stored");
    EXPECT_EQ(cb.peek(t), (std::vector<std::string>{"first", "", "third"}));
    EXPECT_EQ(cb.pull(t), (std::vector<std::string>{"first", "", "third"}));
    EXPECT_TRUE(ca.pull(t).empty());
    // Pulling the last blobs leaves no list key behind in Redis.
    EXPECT_FALSE(key_exists(t));

    // A request served by one relay is a replay at the other.
    const Bytes req = Client::payload(RelayOp::Deposit, t, bytes_of("once"));
    EXPECT_EQ(Client::describe(ca.ask(RelayOp::Deposit, req)), "stored");
    // Relay b refuses the payload relay a already served, so the replay cache lives in Redis and
    // not in either process.
    EXPECT_EQ(Client::describe(cb.ask(RelayOp::Deposit, req)), "rejected: Replay");
    EXPECT_EQ(cb.pull(t), std::vector<std::string>{"once"});
    // HYLDREX_RELAY_DATA was set, yet the relay's directory stays empty.
    EXPECT_TRUE(std::filesystem::is_empty(a.dir.path())) << "the relay wrote files beside its cluster";

    // Deposits and pulls at once, on tokens spread over every shard: each
    // acknowledged deposit comes out of exactly one pull.
    std::vector<RelayToken> tokens;
    for (int i = 0; i < 24; ++i) tokens.push_back(random_token());
    std::atomic<bool> done{false};
    std::set<std::string> acked;
    std::map<std::string, int> pulled;
    std::mutex mu;
    std::vector<std::thread> depositors;
    for (int w = 0; w < 3; ++w)
        depositors.emplace_back([&, w] {
            Client c{a};
            for (int i = 0; i < 60; ++i) {
                const std::string blob = "w" + std::to_string(w) + "-" + std::to_string(i);
                // Worker w starts at token 7w and goes round all 24; for example worker 2 at i = 5
                // uses token 19.
                if (c.deposit(tokens[(static_cast<std::size_t>(w) * 7 + static_cast<std::size_t>(i)) % tokens.size()], blob) ==
                    "stored") {
                    std::lock_guard lock{mu};
                    acked.insert(blob);
                }
            }
        });
    std::thread puller([&] {
        Client c{b};
        // Pulls round the tokens while the depositors run, so pulls race the deposits on the same
        // lists.
        for (std::size_t i = 0; !done; ++i)
            for (const auto& blob : c.pull(tokens[i % tokens.size()])) {
                std::lock_guard lock{mu};
                ++pulled[blob];
            }
    });
    for (auto& t : depositors) t.join();
    // Set only after every depositor has joined, so the puller stops after the last deposit.
    done = true;
    puller.join();
    // Drains what the puller did not get before it stopped.
    for (const auto& t : tokens)
        for (const auto& blob : cb.pull(t)) ++pulled[blob];
    // 3 workers times 60 deposits makes 180, so every deposit must have been acknowledged.
    EXPECT_EQ(acked.size(), 180u);
    for (const auto& blob : acked) EXPECT_EQ(pulled[blob], 1) << blob;
    // Equal sizes mean that no blob came out which was never acknowledged.
    EXPECT_EQ(pulled.size(), acked.size());
}

TEST_F(RelayCluster, APrimaryCrashLosesNoAcknowledgedDeposit) {
    ClusterRelay relay;
    std::vector<RelayToken> tokens;
    for (int i = 0; i < 32; ++i) tokens.push_back(random_token());
    // The victim serves the first token; others go on serving theirs.
    const std::size_t victim = cluster->primary_of(demo::key_slot(list_key(tokens[0])), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> acks{0};
    std::set<std::string> acked;
    std::map<std::string, int> refusals;
    std::mutex mu;
    std::vector<std::thread> clients;
    for (int w = 0; w < 4; ++w)
        clients.emplace_back([&, w] {
            std::unique_ptr<Client> c = std::make_unique<Client>(relay);
            for (int i = 0; !stop; ++i) {
                const std::string blob = "c" + std::to_string(w) + "-" + std::to_string(i);
                const std::string r = c->deposit(tokens[static_cast<std::size_t>(i) % tokens.size()], blob);
                std::lock_guard lock{mu};
                if (r == "stored") {
                    acked.insert(blob);
                    ++acks;
                } else {
                    ++refusals[r];
                    // A closed connection is replaced, so the worker goes on depositing through
                    // the crash.
                    if (r == "closed") c = std::make_unique<Client>(relay);
                }
            }
        });
    // 100 acknowledged deposits before the crash put data on the victim to lose.
    ASSERT_TRUE(LocalRedisCluster::poll(30s, [&] { return acks >= 100; }));
    cluster->crash(victim);
    // Any node but the victim, since the victim cannot answer while it is down.
    const std::size_t witness = victim == 0 ? 1 : 0;
    // Its replica takes over the slots; deposits there are refused until the
    // old primary is back as the new one's replica, then acknowledged again.
    ASSERT_TRUE(LocalRedisCluster::poll(30s, [&] {
        try {
            // A failing query while the cluster rearranges counts as not yet.
            return cluster->primary_of(demo::key_slot(list_key(tokens[0])), witness) != victim;
        } catch (const std::exception&) {
            return false;
        }
    }));
    cluster->restart(victim);
    ASSERT_TRUE(cluster->wait_healthy(60s)) << cluster->describe();
    // 100 further acknowledgements after the cluster is healthy again show that deposits resumed.
    const int after = acks;
    ASSERT_TRUE(LocalRedisCluster::poll(30s, [&] { return acks >= after + 100; }));
    stop = true;
    for (auto& t : clients) t.join();

    std::map<std::string, int> pulled;
    Client c{relay};
    for (const auto& t : tokens)
        for (;;) {
            const auto got = c.pull(t);
            if (got.empty()) break;
            for (const auto& blob : got) ++pulled[blob];
        }
    int lost = 0, refused = 0;
    // An acknowledged blob that no pull returned counts as lost.
    for (const auto& blob : acked) lost += pulled.count(blob) == 0;
    for (const auto& [r, n] : refusals) refused += n;
    std::cout << "crash of a primary: " << acked.size() << " deposits acknowledged, " << refused << " refused, "
              << pulled.size() << " pulled, " << lost << " lost\n";
    EXPECT_EQ(lost, 0) << "of " << acked.size() << " acknowledged";
    // Every pulled blob came out once and only once.
    for (const auto& [blob, n] : pulled) EXPECT_EQ(n, 1) << blob;
    // Whatever was refused, was refused as unavailable, never with an error of Redis's.
    for (const auto& [r, n] : refusals) EXPECT_EQ(r, "rejected: unavailable") << n;
}

TEST_F(RelayCluster, RedisExpiresBlobsAfterTheirTtl) {
    // A TTL of 1 second, so the test need wait only a few seconds for the key to go.
    ClusterRelay relay{{{"HYLDREX_RELAY_TTL", "1"}}};
    Client c{relay};
    const RelayToken t = random_token();
    ASSERT_EQ(c.deposit(t, "short-lived"), "stored");
    ASSERT_TRUE(key_exists(t));
    // The key leaves Redis without any pull, within 10 seconds.
    EXPECT_TRUE(LocalRedisCluster::poll(10s, [&] { return !key_exists(t); })) << "Redis kept the key";
    EXPECT_TRUE(c.pull(t).empty());
}

/// A token whose list lives in `slot`.
RelayToken token_in_slot(uint16_t slot) {
    // Draws random tokens until one hashes to `slot`; with 16384 slots this takes about 16384
    // draws on average.
    for (;;) {
        const RelayToken t = random_token();
        if (demo::key_slot(list_key(t)) == slot) return t;
    }
}

TEST_F(RelayCluster, ARelayFollowsASlotThatMovesUnderIt) {
    // The relay loads its slot map now; the slot moves afterwards.
    ClusterRelay relay;
    Client c{relay};
    const RelayToken t = random_token();
    const uint16_t slot = demo::key_slot(list_key(t));
    // A second token in the same slot whose list holds nothing, to check a pull of a key absent on
    // both nodes during the move.
    const RelayToken empty = token_in_slot(slot);
    ASSERT_EQ(c.deposit(t, "before"), "stored");

    const std::size_t src = cluster->primary_of(slot, 0);
    std::size_t dst = src;
    // Picks another primary that is up and already serves slots, as seen from the source node.
    for (const auto& v : cluster->view(src))
        if (v.primary && !v.failed && !v.slots.empty() && cluster->index_of(v.port) != src) dst = cluster->index_of(v.port);
    ASSERT_NE(dst, src);
    const std::string src_id = cluster->id_of(src), dst_id = cluster->id_of(dst);
    const std::string s = std::to_string(slot);
    // The target is marked importing before the source is marked migrating, and only then is the
    // key moved.
    cluster->cli(dst, {"CLUSTER", "SETSLOT", s, "IMPORTING", src_id});
    cluster->cli(src, {"CLUSTER", "SETSLOT", s, "MIGRATING", dst_id});
    // MIGRATE in its KEYS form, with an empty key argument, database 0 and a timeout of 5000 ms,
    // moves the list key to the target node.
    ASSERT_NE(cluster->cli(src, {"MIGRATE", "127.0.0.1", std::to_string(cluster->node(dst).port), "", "0", "5000",
                                 "KEYS", list_key(t)}).find("OK"),
              std::string::npos);

    // Mid-migration the old primary answers ASK for keys it no longer holds.
    EXPECT_EQ(c.deposit(t, "asked"), "stored");
    EXPECT_TRUE(c.pull(empty).empty());
    EXPECT_EQ(c.peek(t), (std::vector<std::string>{"before", "asked"}));

    // Then the slot is the new primary's, and the old one answers MOVED.
    for (std::size_t i = 0; i < cluster->size(); ++i)
        if (cluster->running(i)) cluster->cli(i, {"CLUSTER", "SETSLOT", s, "NODE", dst_id});
    EXPECT_EQ(c.deposit(t, "moved"), "stored");
    EXPECT_EQ(c.pull(t), (std::vector<std::string>{"before", "asked", "moved"}));
    // The first pull took all three blobs.
    EXPECT_TRUE(c.pull(t).empty());
    // The cluster itself now says the target serves the slot.
    EXPECT_EQ(cluster->primary_of(slot, 0), dst);
}

TEST_F(RelayCluster, DepositsAreRefusedAsUnavailableWhenTooFewReplicasConfirm) {
    // Each primary has one replica; two are asked for.
    ClusterRelay relay{{{"HYLDREX_RELAY_REDIS_REPLICAS", "2"}}};
    Client c{relay};
    const RelayToken t = random_token();
    // Each primary has one replica, so two confirmations never come and the deposit is refused as
    // unavailable.
    EXPECT_EQ(c.deposit(t, "unconfirmed"), "rejected: unavailable");
    // The relay logs the shortfall in confirmations on its standard error.
    EXPECT_TRUE(relay.p->wait_for(Stream::Err, "replica(s) confirmed"));
    // The relay goes on serving on the same connection.
    EXPECT_EQ(c.peek(random_token()), std::vector<std::string>{});

    // Asking for one confirmation, which the single replica can give, stores the deposit.
    ClusterRelay one{{{"HYLDREX_RELAY_REDIS_REPLICAS", "1"}}};
    Client c1{one};
    EXPECT_EQ(c1.deposit(t, "confirmed"), "stored");
}

TEST_F(RelayCluster, ATokenPastItsQuotaIsFullAndTakesDepositsAgainOncePulled) {
    // The per-token cap follows the store's size limit when that is smaller:
    // two blobs of 1,000 bytes (1,044 each as counted) do not fit in 2,000.
    ClusterRelay relay{{{"HYLDREX_RELAY_MAX_BYTES", "2000"}}};
    Client c{relay};
    const RelayToken t = random_token(), other = random_token();
    const std::string blob(1000, 'q');
    ASSERT_EQ(c.deposit(t, blob), "stored");
    // A second 1000-byte blob on the same token is over its quota.
    EXPECT_EQ(c.deposit(t, blob), "rejected: Full");
    // The quota is per token: another token still takes the same blob.
    EXPECT_EQ(c.deposit(other, blob), "stored");
    EXPECT_EQ(c.pull(t).size(), 1u);
    // Pulling the token frees its quota, so the blob fits again.
    EXPECT_EQ(c.deposit(t, blob), "stored");
    // A 1-byte blob still fits next to the 1000-byte one.
    EXPECT_EQ(c.deposit(t, std::string(1, 'x')), "stored");
    EXPECT_EQ(c.pull(t).size(), 2u);
    EXPECT_EQ(c.pull(other).size(), 1u);
}

TEST_F(RelayCluster, BadClusterSettingsStopTheRelayWithAClearError) {
    struct Case {
        std::string redis;
        std::string error;
    };
    // A free port with nothing listening, so loading the slot map fails.
    const uint16_t closed = free_port();
    const std::vector<Case> cases{
        {"nonsense", "HYLDREX_RELAY_REDIS must be host:port"},
        {"127.0.0.1:6379,", "HYLDREX_RELAY_REDIS must be host:port"},
        {"127.0.0.1:" + std::to_string(closed), "cannot load the Redis Cluster slot map"},
    };
    // Each case has its own directory and a 30-second limit, and must exit with status 1 and the
    // expected text on standard error.
    for (const Case& k : cases) {
        TempDir dir;
        EnvChanges env = clean_env;
        env.emplace_back("HYLDREX_RELAY_REDIS", k.redis);
        const RunResult r = run({demo_bin(), "relay", "127.0.0.1:" + std::to_string(free_port())}, dir.path(), env, {}, 30s);
        EXPECT_EQ(r.status, 1) << k.redis;
        EXPECT_NE(r.err.find(k.error), std::string::npos) << k.redis << ": " << r.err;
    }
}

// ---------------------------------------------------------------------------
// A Redis that asks for a password: one node in cluster mode holding every
// slot, no replica, started once for these tests.

constexpr std::string_view redis_password = "pass word-\xce\xa9-7";

struct PasswordNode {
    TempDir dir;
    uint16_t port = free_port();
    uint16_t bus = 0;
    std::unique_ptr<Process> proc;

    // The cluster bus port must differ from the data port.
    PasswordNode() {
        do bus = free_port();
        while (bus == port);
        proc = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                     "--dir", dir.path(), "--cluster-enabled", "yes", "--cluster-config-file",
                                     "nodes.conf", "--cluster-port", std::to_string(bus), "--appendonly", "yes",
                                     "--appendfsync", "always", "--save", "", "--requirepass",
                                     std::string(redis_password), "--daemonize", "no"},
            dir.path());
        // Waits up to 30 seconds for the server to report it is ready.
        if (!proc->wait_for(Process::Stream::Out, "Ready to accept connections", 30s))
            throw std::runtime_error("redis-server did not start: " + proc->out() + proc->err());
        // Slots 0 to 16383 are all of Redis Cluster's 16384 slots, so this one node holds every
        // key.
        cli({"CLUSTER", "ADDSLOTSRANGE", "0", "16383"});
        // The cluster reports ok only once every slot has an owner.
        if (!LocalRedisCluster::poll(30s, [&] { return cli({"CLUSTER", "INFO"}).find("cluster_state:ok") != std::string::npos; }))
            throw std::runtime_error("the one-node cluster did not come up: " + proc->out());
    }
    // SIGKILL, then waiting, so the server is reaped before its directory is removed.
    ~PasswordNode() {
        ::kill(proc->pid(), SIGKILL);
        proc->wait_exit();
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
    std::string cli(std::vector<std::string> args) const {
        // Authenticates every command; --no-auth-warning keeps redis-cli from warning on standard
        // error about a password given on the command line.
        std::vector<std::string> argv{"/usr/bin/redis-cli", "-p", std::to_string(port), "--no-auth-warning", "-a",
                                      std::string(redis_password)};
        argv.insert(argv.end(), args.begin(), args.end());
        // Runs in "/" with no environment changes and a 20-second limit; a non-zero status throws
        // with redis-cli's error.
        const RunResult r = run(argv, "/", {}, {}, 20s);
        if (r.status != 0) throw std::runtime_error("redis-cli failed: " + r.err);
        return r.out;
    }
};

// Created once per suite in SetUpTestSuite and deleted in TearDownTestSuite.
PasswordNode* password_node = nullptr;

class RelayRedisPassword : public ::testing::Test {
protected:
    static void SetUpTestSuite() { password_node = new PasswordNode; }
    static void TearDownTestSuite() {
        delete password_node;
        password_node = nullptr;
    }
};

TEST_F(RelayRedisPassword, TheRightPasswordServesAndNonePrintsIt) {
    // No replicas are asked for because the one node has none, and the seeds point at that node
    // instead of the suite cluster.
    ClusterRelay relay{{{"HYLDREX_RELAY_REDIS_PASSWORD", std::string(redis_password)}, {"HYLDREX_RELAY_REDIS_REPLICAS", "0"}},
                       password_node->addr()};
    Client c{relay};
    const RelayToken t = random_token();
    EXPECT_EQ(c.deposit(t, "behind a password"), "stored");
    // In Redis: the deposit time, then the blob.
    EXPECT_TRUE(password_node->cli({"LRANGE", list_key(t), "-1", "-1"}).ends_with("behind a password\n"));
    EXPECT_EQ(c.pull(t), std::vector<std::string>{"behind a password"});
    // The password appears in neither of the relay's output streams.
    EXPECT_EQ(relay.p->out().find(redis_password), std::string::npos) << relay.p->out();
    EXPECT_EQ(relay.p->err().find(redis_password), std::string::npos) << relay.p->err();
}

TEST_F(RelayRedisPassword, AWrongOrMissingPasswordStopsTheRelayAtStart) {
    struct Case {
        std::optional<std::string> password;
        std::string error;
    };
    const std::vector<Case> cases{
        {"not the password", "refused AUTH: WRONGPASS"},
        {std::nullopt, "cannot load the Redis Cluster slot map: " + password_node->addr() + ": NOAUTH"},
        {"", "cannot load the Redis Cluster slot map: " + password_node->addr() + ": NOAUTH"},  // empty: none
    };
    // Each case starts its own relay against the same node.
    for (const Case& k : cases) {
        TempDir dir;
        EnvChanges env = clean_env;
        env.emplace_back("HYLDREX_RELAY_POW", "0");
        env.emplace_back("HYLDREX_RELAY_REDIS", password_node->addr());
        env.emplace_back("HYLDREX_RELAY_REDIS_REPLICAS", "0");
        env.emplace_back("HYLDREX_RELAY_REDIS_PASSWORD", k.password);
        const RunResult r = run({demo_bin(), "relay", "127.0.0.1:" + std::to_string(free_port())}, dir.path(), env, {}, 30s);
        // Names the case in failure messages: the password in quotes, or "unset".
        const std::string what = k.password ? "\"" + *k.password + "\"" : "unset";
        EXPECT_EQ(r.status, 1) << what << ": " << r.out << r.err;  // an error exit, not a crash
        EXPECT_TRUE(r.err.starts_with("error: ")) << what << ": " << r.err;
        EXPECT_NE(r.err.find(k.error), std::string::npos) << what << ": " << r.err;
        // An empty password is skipped, since find of an empty string always matches at 0.
        if (k.password && !k.password->empty()) EXPECT_EQ(r.err.find(*k.password), std::string::npos) << r.err;
        // The relay stopped before printing its banner.
        EXPECT_EQ(r.out.find("persists to"), std::string::npos) << what << ": " << r.out;
    }
    // The node itself is untouched by the refusals.
    EXPECT_EQ(password_node->cli({"PING"}), "PONG\n");
}

}  // namespace
}  // namespace hyldrex::test
