// The Double Ratchet: X25519 steps on every change of direction, HMAC chains
// per message, ChaCha20-Poly1305 under a key and nonce derived per message.
#include <hyldrex/ratchet.hpp>

#include "ratchet_internals.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include "hmac.hpp"

namespace hyldrex {
namespace {

constexpr std::string_view rk_label = "hyldrex/v1/ratchet-rk";
constexpr std::string_view msg_label = "hyldrex/v1/msg";
constexpr uint32_t counter_max = std::numeric_limits<uint32_t>::max();

static_assert(header_size == 32 + 4 + 4);

constexpr uint8_t byte_01[1] = {0x01};
constexpr uint8_t byte_02[1] = {0x02};

struct RootStep {
    Secret<32> rk;
    Secret<32> ck;
};

// kdf_rk: HKDF-SHA-256 (RFC 5869), salt = root key, IKM = the X25519 output,
// 64 bytes: the new root key, then the new chain key.
RootStep kdf_rk(const Secret<32>& rk, const Secret<32>& dh) {
    Secret<64> okm;
    hkdf_sha256(rk.view(), dh.view(), as_bytes(rk_label), okm.mut());
    RootStep out;
    std::copy_n(okm.data(), 32, out.rk.data());
    std::copy_n(okm.data() + 32, 32, out.ck.data());
    return out;
}

struct ChainStep {
    Secret<32> next;  // the chain key after this message
    Secret<32> mk;    // this message's key
};

// kdf_ck: message key = HMAC(ck, 0x01), next chain key = HMAC(ck, 0x02).
ChainStep kdf_ck(const Secret<32>& ck) {
    HmacKey h{ck.view()};
    ChainStep out;
    h.mac({byte_01}, out.mk);
    h.mac({byte_02}, out.next);
    return out;
}

struct MessageKey {
    Secret<32> key;
    Nonce nonce{};
    MessageKey() = default;
    MessageKey(const MessageKey&) = delete;
    MessageKey& operator=(const MessageKey&) = delete;
    ~MessageKey() { wipe(nonce); }
};

// message_key_nonce: HKDF-SHA-256 (RFC 5869), no salt, IKM = mk, 44 bytes:
// the encryption key (T(1)), then the 12-byte nonce (the head of T(2)).
void message_key_nonce(const Secret<32>& mk, MessageKey& out) {
    // An absent salt is HashLen zero bytes (RFC 5869 section 2.2); its pads never change.
    static const HmacKey zero_salt{std::array<uint8_t, 32>{}};
    Secret<32> prk;
    zero_salt.mac({mk.view()}, prk);                                    // extract
    HmacKey expand{prk.view()};
    expand.mac({as_bytes(msg_label), byte_01}, out.key);                // T(1)
    Secret<32> t2;
    expand.mac({out.key.view(), as_bytes(msg_label), byte_02}, t2);     // T(2)
    std::copy_n(t2.data(), out.nonce.size(), out.nonce.begin());
}

// The associated data of a message: the caller's part, then the 40 header
// bytes. Short caller parts (the chat's is 12 bytes) stay on the stack.
class MessageAd {
public:
    MessageAd(std::span<const uint8_t> ad, const Header& header) : size_(ad.size() + header_size) {
        uint8_t* p = inline_.data();
        if (size_ > inline_.size()) {
            heap_.resize(size_);
            p = heap_.data();
        }
        std::copy(ad.begin(), ad.end(), p);
        const auto h = header.to_bytes();
        std::copy(h.begin(), h.end(), p + ad.size());
    }
    std::span<const uint8_t> view() const { return {heap_.empty() ? inline_.data() : heap_.data(), size_}; }

private:
    std::size_t size_;
    std::array<uint8_t, 128> inline_;
    Bytes heap_;
};

std::optional<Bytes> decrypt_with(const Secret<32>& mk, const RatchetMessage& m, std::span<const uint8_t> ad) {
    MessageKey k;
    message_key_nonce(mk, k);
    return open(k.key.view(), k.nonce, MessageAd{ad, m.header}.view(), m.ciphertext);
}

uint32_t saturating_add(uint32_t a, uint32_t b) { return a > counter_max - b ? counter_max : a + b; }

using SkippedId = std::pair<X25519Public, uint32_t>;
using SkippedKeys = std::vector<std::pair<SkippedId, Secret<32>>>;

// A receiving chain as decrypt advances it on the side, before anything is kept.
struct ChainCursor {
    std::optional<Secret<32>> ck;
    uint32_t n = 0;
};

// skip_message_keys: advances `c` to message number `until`, setting each
// passed message key aside under (dh, number). Fails when that would pass more
// than max_skip keys; the limit is checked even where there is no chain yet.
bool skip_message_keys(ChainCursor& c, uint32_t until, const X25519Public& dh, SkippedKeys& out) {
    if (saturating_add(c.n, max_skip) < until) return false;
    if (!c.ck) return true;
    while (c.n < until) {
        ChainStep step = kdf_ck(*c.ck);
        out.emplace_back(SkippedId{dh, c.n}, std::move(step.mk));
        *c.ck = std::move(step.next);
        ++c.n;
    }
    return true;
}

std::optional<Secret<32>> clone(const std::optional<Secret<32>>& s) {
    if (!s) return std::nullopt;
    return s->clone();
}

// Skipped message keys by (ratchet key, number), with the order they were
// stored in, so that the oldest can be dropped once there are too many.
// Without a bound, a peer skipping 256 messages on every chain would make us
// store keys without end.
class SkippedStore {
public:
    std::size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }

    const Secret<32>* find(const SkippedId& id) const {
        auto it = keys_.find(id);
        return it == keys_.end() ? nullptr : &it->second.mk;
    }

    void erase(const SkippedId& id) {
        auto it = keys_.find(id);
        if (it == keys_.end()) return;
        order_.erase(it->second.stored);
        keys_.erase(it);
    }

    // Stores mk as the newest key, then drops the oldest beyond max_skipped_keys.
    void store(const SkippedId& id, Secret<32> mk) {
        erase(id);
        const uint64_t stored = next_++;
        keys_.emplace(id, Entry{std::move(mk), stored});
        order_.emplace(stored, id);
        while (keys_.size() > max_skipped_keys) {
            auto oldest = order_.begin();
            keys_.erase(oldest->second);
            order_.erase(oldest);
        }
    }

private:
    struct Entry {
        Secret<32> mk;
        uint64_t stored;  // position in the storing order
    };
    std::map<SkippedId, Entry> keys_;
    std::map<uint64_t, SkippedId> order_;
    uint64_t next_ = 0;
};

}  // namespace

struct Ratchet::State {
    DhKeyPair dhs;
    std::optional<X25519Public> dhr;
    Secret<32> rk;
    std::optional<Secret<32>> cks;
    std::optional<Secret<32>> ckr;
    uint32_t ns = 0;
    uint32_t nr = 0;
    uint32_t pn = 0;
    SkippedStore skipped;
};

void Ratchet::StateDeleter::operator()(State* s) const { delete s; }

DhKeyPair DhKeyPair::generate() {
    Secret<32> secret;
    random_fill(secret.mut());
    return from_secret(std::move(secret));
}

DhKeyPair DhKeyPair::from_secret(Secret<32> secret) {
    X25519Public pub = x25519_public(secret.view());
    return DhKeyPair{std::move(secret), pub};
}

std::array<uint8_t, header_size> Header::to_bytes() const {
    std::array<uint8_t, header_size> out{};
    std::copy(dh.begin(), dh.end(), out.begin());              // 0..31
    store_u32_be(out.data() + 32, pn);                         // 32..35
    store_u32_be(out.data() + 36, n);                          // 36..39
    return out;
}

Header Header::from_bytes(std::span<const uint8_t, header_size> bytes) {
    ByteReader r{bytes};
    Header h;
    r.copy(h.dh);
    h.pn = r.u32_be();
    h.n = r.u32_be();
    return h;
}

Bytes encode_ratchet(const RatchetMessage& m) {
    ByteWriter w{header_size + m.ciphertext.size()};
    w.put(m.header.to_bytes());
    w.put(m.ciphertext);
    return std::move(w).finish();
}

std::optional<RatchetMessage> decode_ratchet(std::span<const uint8_t> bytes) {
    if (bytes.size() < header_size) return std::nullopt;
    RatchetMessage m;
    m.header = Header::from_bytes(bytes.first<header_size>());
    m.ciphertext.assign(bytes.begin() + header_size, bytes.end());
    return m;
}

Ratchet Ratchet::init_initiator(std::span<const uint8_t, 32> session_key, const X25519Public& peer) {
    Ratchet r;
    r.st_.reset(new State{});
    State& s = *r.st_;
    s.dhs = DhKeyPair::generate();
    RootStep step = kdf_rk(Secret<32>{session_key},
                           x25519_shared(s.dhs.secret.view(), peer));
    s.rk = std::move(step.rk);
    s.cks = std::move(step.ck);
    s.dhr = peer;
    return r;
}

Ratchet Ratchet::init_responder(std::span<const uint8_t, 32> session_key, Secret<32> own_secret) {
    Ratchet r;
    r.st_.reset(new State{});
    r.st_->dhs = DhKeyPair::from_secret(std::move(own_secret));
    r.st_->rk = Secret<32>{session_key};
    return r;
}

bool Ratchet::can_send() const { return st_->cks.has_value(); }

std::size_t Ratchet::skipped_count() const { return st_->skipped.size(); }

std::optional<RatchetMessage> Ratchet::encrypt(std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) {
    State& s = *st_;
    // ns == counter_max would number the next message past 2^32-1: the chain is spent.
    if (!s.cks || s.ns == counter_max) return std::nullopt;
    ChainStep step = kdf_ck(*s.cks);
    RatchetMessage m{Header{s.dhs.public_key, s.pn, s.ns}, {}};
    MessageKey k;
    message_key_nonce(step.mk, k);
    m.ciphertext = seal(k.key.view(), k.nonce, MessageAd{ad, m.header}.view(), plaintext);
    s.cks = std::move(step.next);
    ++s.ns;
    return m;
}

// Decryption follows the Double Ratchet's receiving algorithm, but every change
// is first computed on the side (a cursor over the receiving chain, the keys it
// passes, the root key after the receiving half of a DH step) and applied only
// once the message has opened. A forged, corrupted, duplicated or out-of-range
// message therefore leaves the state exactly as it was.
std::optional<Bytes> Ratchet::decrypt(const RatchetMessage& message, std::span<const uint8_t> ad) {
    State& s = *st_;
    const Header& h = message.header;

    // A key set aside for a message that was skipped over.
    if (!s.skipped.empty()) {
        const SkippedId id{h.dh, h.n};
        if (const Secret<32>* mk = s.skipped.find(id)) {
            auto plain = decrypt_with(*mk, message, ad);
            if (plain) s.skipped.erase(id);
            return plain;
        }
    }

    ChainCursor recv{clone(s.ckr), s.nr};
    SkippedKeys passed;
    std::optional<Secret<32>> rk_after_recv;
    const bool new_ratchet_key = !s.dhr || *s.dhr != h.dh;
    if (new_ratchet_key) {
        // The rest of the current receiving chain, up to the sender's previous chain length.
        if (!skip_message_keys(recv, h.pn, s.dhr.value_or(X25519Public{}), passed)) return std::nullopt;
        // Receiving half of the DH step: the sender's new key against ours.
        RootStep step = kdf_rk(s.rk, x25519_shared(s.dhs.secret.view(), h.dh));
        rk_after_recv = std::move(step.rk);
        recv = ChainCursor{std::move(step.ck), 0};
    }
    if (!skip_message_keys(recv, h.n, h.dh, passed)) return std::nullopt;
    // nr == counter_max would pass 2^32-1 once this message is counted.
    if (!recv.ck || recv.n == counter_max) return std::nullopt;
    ChainStep step = kdf_ck(*recv.ck);
    auto plain = decrypt_with(step.mk, message, ad);
    if (!plain) return std::nullopt;

    // The message is genuine: keep everything.
    // Stored in the order they were passed; the oldest beyond the bound go.
    for (auto& [id, mk] : passed) s.skipped.store(id, std::move(mk));
    if (new_ratchet_key) {
        s.pn = s.ns;
        s.ns = 0;
        s.dhr = h.dh;
        // Sending half of the DH step: a fresh key pair of ours (the old secret is wiped).
        s.dhs = DhKeyPair::generate();
        RootStep send = kdf_rk(*rk_after_recv,
                               x25519_shared(s.dhs.secret.view(), h.dh));
        s.rk = std::move(send.rk);
        s.cks = std::move(send.ck);
    }
    s.ckr = std::move(step.next);
    s.nr = recv.n + 1;
    return plain;
}

void RatchetInternals::set_chain_counters(Ratchet& r, uint32_t ns, uint32_t nr) {
    r.st_->ns = ns;
    r.st_->nr = nr;
}

}  // namespace hyldrex
