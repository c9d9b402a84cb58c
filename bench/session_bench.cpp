// Session costs beside their peers: one handshake per side against an
// in-process TLS 1.3 handshake (OpenSSL, X25519, Ed25519), both as the CPU
// time of one side after a warm-up, and ratchet throughput on file-sized
// chunks against bare ChaCha20-Poly1305.
#include <hyldrex/crypto.hpp>
#include <hyldrex/handshake.hpp>
#include <hyldrex/identity.hpp>
#include <hyldrex/ratchet.hpp>
#include <hyldrex/wire.hpp>

#include <ctime>
#include <memory>
#include <stdexcept>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

using namespace hyldrex;

// CPU time of this thread, so each side is charged only for its own work.
class SideClock {
public:
    template <typename F>
    auto run(F&& f) {
        const double t0 = now();
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            spent_ += now() - t0;
        } else {
            auto r = f();
            spent_ += now() - t0;
            return r;
        }
    }
    double seconds() const { return spent_; }

private:
    static double now() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    double spent_ = 0;
};

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

// Handshakes are timed only after this much warm-up, so that neither side is
// charged for first-use costs (library initialisation, lazily fetched
// algorithms, CPU feature detection, cold caches).
constexpr double warm_up_seconds = 0.5;

// A handshake benchmark: its reported time is the CPU time of one side, fed in
// as manual time from that side's SideClock, in microseconds, after a warm-up.
void per_side_cpu(benchmark::internal::Benchmark* b) {
    b->UseManualTime()->MinWarmUpTime(warm_up_seconds)->Unit(benchmark::kMicrosecond);
}

enum class Side { Responder, Initiator };

// One whole handshake, messages passed as wire bytes; the benchmark is
// charged with the CPU time of one side only.
void run_handshake(benchmark::State& state, Side side) {
    const Identity initiator_id = Identity::generate();
    const Identity responder_id = Identity::generate();
    for (auto _ : state) {
        SideClock r, i;
        auto [rs, hello_bytes] = r.run([] {
            auto [s, hello] = handshake::responder_init();
            return std::pair{std::move(s), encode_hello(hello)};
        });
        auto [ir, reply_bytes] = i.run([&] {
            auto hello = decode_hello(hello_bytes);
            if (!hello) fail("hello");
            auto res = handshake::initiator_step_auth(*hello, initiator_id);
            Bytes out = encode_auth_reply(res.reply);
            return std::pair{std::move(res), std::move(out)};
        });
        auto [session_key, confirm_bytes] = r.run([&] {
            auto ar = decode_auth_reply(reply_bytes);
            if (!ar) fail("auth reply");
            auto res = handshake::responder_finish_auth(std::move(rs), *ar, responder_id);
            if (!res) fail("responder verification");
            return std::pair{std::move(res->session_key), encode_auth_confirm(res->confirm)};
        });
        i.run([&] {
            auto confirm = decode_auth_confirm(confirm_bytes);
            if (!confirm || !handshake::initiator_verify_confirm(ir.auth_transcript, *confirm))
                fail("initiator verification");
        });
        if (!equal_ct(session_key.view(), ir.session_key.view())) fail("keys differ");
        state.SetIterationTime(side == Side::Responder ? r.seconds() : i.seconds());
    }
}

void BM_HandshakeResponder(benchmark::State& state) { run_handshake(state, Side::Responder); }
void BM_HandshakeInitiator(benchmark::State& state) { run_handshake(state, Side::Initiator); }
BENCHMARK(BM_HandshakeResponder)->Name("handshake/responder")->Apply(per_side_cpu);
BENCHMARK(BM_HandshakeInitiator)->Name("handshake/initiator")->Apply(per_side_cpu);

// --- TLS 1.3 with OpenSSL as the peer -------------------------------------

struct SslCtxFree { void operator()(SSL_CTX* p) const { SSL_CTX_free(p); } };
struct SslFree { void operator()(SSL* p) const { SSL_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;

struct Credentials {
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    std::unique_ptr<X509, X509Free> cert;
};

// A fresh Ed25519 key and a self-signed certificate for it.
Credentials self_signed(const char* common_name) {
    Credentials c{std::unique_ptr<EVP_PKEY, PkeyFree>{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")},
                  std::unique_ptr<X509, X509Free>{X509_new()}};
    if (!c.key || !c.cert) fail("certificate setup");
    X509* x = c.cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, c.key.get());
    if (X509_sign(x, c.key.get(), nullptr) == 0) fail("certificate signature");  // Ed25519 takes no digest
    return c;
}

void use_credentials(SSL_CTX* ctx, const Credentials& c) {
    if (SSL_CTX_use_certificate(ctx, c.cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, c.key.get()) != 1)
        fail("credentials");
}

// The peer's certificate is taken as it is, without building a chain: like
// our pinning, deciding whether the key is the expected one is a comparison
// outside the handshake. The CertificateVerify signature is still checked, as
// TLS 1.3 always does. This is the cheapest TLS configuration that
// authenticates a key.
int accept_any_certificate(X509_STORE_CTX*, void*) { return 1; }

// A server with a self-signed Ed25519 certificate made at setup and a client,
// both TLS 1.3 only with X25519 as the one key-share group. No session
// tickets and no session cache: every handshake is a full one. `mutual`
// makes the server ask for a client certificate too, so that both sides sign
// and verify, as both sides of our handshake do.
struct TlsPair {
    SslCtx server;
    SslCtx client;

    explicit TlsPair(bool mutual) {
        server.reset(SSL_CTX_new(TLS_server_method()));
        client.reset(SSL_CTX_new(TLS_client_method()));
        if (!server || !client) fail("SSL_CTX_new");
        for (SSL_CTX* c : {server.get(), client.get()}) {
            SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
            SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
            if (SSL_CTX_set1_groups_list(c, "X25519") != 1) fail("groups");
            SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        }
        SSL_CTX_set_num_tickets(server.get(), 0);
        use_credentials(server.get(), self_signed("server"));
        SSL_CTX_set_verify(client.get(), SSL_VERIFY_NONE, nullptr);
        if (mutual) {
            use_credentials(client.get(), self_signed("client"));
            SSL_CTX_set_verify(server.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
            SSL_CTX_set_cert_verify_callback(server.get(), accept_any_certificate, nullptr);
        }
    }
};

void run_tls(benchmark::State& state, bool mutual, bool server_side) {
    TlsPair tls{mutual};
    for (auto _ : state) {
        Ssl server{SSL_new(tls.server.get())};
        Ssl client{SSL_new(tls.client.get())};
        BIO* server_bio = nullptr;
        BIO* client_bio = nullptr;
        if (!server || !client || BIO_new_bio_pair(&server_bio, 0, &client_bio, 0) != 1) fail("SSL_new");
        SSL_set_bio(server.get(), server_bio, server_bio);
        SSL_set_bio(client.get(), client_bio, client_bio);
        SSL_set_accept_state(server.get());
        SSL_set_connect_state(client.get());

        SideClock s, c;
        bool server_done = false, client_done = false;
        for (int round = 0; !(server_done && client_done); ++round) {
            if (round > 16) fail("TLS handshake does not finish");
            if (!client_done) {
                int rc = c.run([&] { return SSL_do_handshake(client.get()); });
                client_done = rc == 1;
                if (rc != 1 && SSL_get_error(client.get(), rc) != SSL_ERROR_WANT_READ) fail("client handshake");
            }
            if (!server_done) {
                int rc = s.run([&] { return SSL_do_handshake(server.get()); });
                server_done = rc == 1;
                if (rc != 1 && SSL_get_error(server.get(), rc) != SSL_ERROR_WANT_READ) fail("server handshake");
            }
        }
        if (mutual && SSL_get0_peer_certificate(server.get()) == nullptr) fail("no client certificate");
        state.SetIterationTime(server_side ? s.seconds() : c.seconds());
    }
}

void BM_TlsServer(benchmark::State& state) { run_tls(state, false, true); }
void BM_TlsClient(benchmark::State& state) { run_tls(state, false, false); }
void BM_TlsMutualServer(benchmark::State& state) { run_tls(state, true, true); }
void BM_TlsMutualClient(benchmark::State& state) { run_tls(state, true, false); }
BENCHMARK(BM_TlsServer)->Name("tls13/server")->Apply(per_side_cpu);
BENCHMARK(BM_TlsClient)->Name("tls13/client")->Apply(per_side_cpu);
BENCHMARK(BM_TlsMutualServer)->Name("tls13-mutual/server")->Apply(per_side_cpu);
BENCHMARK(BM_TlsMutualClient)->Name("tls13-mutual/client")->Apply(per_side_cpu);

// --- Ratchet throughput on file chunks ---------------------------------------

constexpr std::size_t chunk_size = 8192;
constexpr std::string_view chat_ad = "hyldrex/chat";

Bytes chunk() {
    Bytes b(chunk_size);
    random_fill(b);
    return b;
}

// One direction, as a file transfer runs: every message is encrypted by one
// side and decrypted by the other within one chain.
void BM_RatchetChunk(benchmark::State& state) {
    Secret<32> session_key, responder_secret;
    random_fill(session_key.mut());
    random_fill(responder_secret.mut());
    Ratchet sender = Ratchet::init_initiator(session_key.view(), x25519_public(responder_secret.view()));
    Ratchet receiver = Ratchet::init_responder(session_key.view(), std::move(responder_secret));
    const Bytes data = chunk();
    for (auto _ : state) {
        auto m = sender.encrypt(data, as_bytes(chat_ad));
        if (!m) fail("encrypt");
        auto plain = receiver.decrypt(*m, as_bytes(chat_ad));
        if (!plain) fail("decrypt");
        benchmark::DoNotOptimize(plain->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk_size));
}
BENCHMARK(BM_RatchetChunk)->Name("ratchet/encrypt+decrypt/8192");

// The limit: sealing and opening the same chunk with a fixed key and nonce,
// with the same 52 bytes of associated data a chat message carries.
void BM_SealOpenChunk(benchmark::State& state) {
    Secret<32> key;
    random_fill(key.mut());
    Nonce nonce{};
    random_fill(nonce);
    const Bytes ad(chat_ad.size() + header_size, 0x42);
    const Bytes data = chunk();
    for (auto _ : state) {
        Bytes sealed = seal(key.view(), nonce, ad, data);
        auto plain = open(key.view(), nonce, ad, sealed);
        if (!plain) fail("open");
        benchmark::DoNotOptimize(plain->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk_size));
}
BENCHMARK(BM_SealOpenChunk)->Name("chacha20poly1305/seal+open/8192");

}  // namespace
