// Proof of work: stamp hashes from a precomputed prefix state, and the nonce
// search spread over every core.
//
// The stamp is SHA-256 of label || challenge || nonce. Every 64-byte block
// before the nonce's block is the same for all nonces, so its state (the
// midstate) is computed once; a try then costs the compression of the last
// one or two blocks. For the 81-byte challenge of a relay request the message
// is 103 bytes and a try is a single compression; with the SHA extensions two
// tries run interleaved, and the rounds before the first message word that
// holds nonce bytes are computed once per batch.
#include "pow_search.hpp"

#include <algorithm>
#include <bit>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <hyldrex/bytes.hpp>

#include "sha256_block.hpp"
#include "sha256_x86.hpp"

namespace hyldrex::pow {
namespace {

using sha256_block::State;

constexpr std::size_t block_size = 64;
constexpr std::size_t nonce_size = 8;

void compress(Impl impl, State& s, const uint8_t* block) {
    if (impl == Impl::ShaNi) sha256_block::compress_sha_ni(s, block);
    else sha256_block::compress_portable(s, block);
}

StampHash state_bytes(const State& s) {
    StampHash out;
    for (std::size_t i = 0; i < s.size(); ++i) store_u32_be(out.data() + 4 * i, s[i]);
    return out;
}

void store_u64_be(uint8_t* p, uint64_t v) {
    store_u32_be(p, static_cast<uint32_t>(v >> 32));
    store_u32_be(p + 4, static_cast<uint32_t>(v));
}

/// The stamp message split at its last full block before the nonce: the
/// midstate of everything before, and the final one or two blocks (already
/// padded, FIPS 180-4 section 5.1.1) with a gap for the nonce.
class Stamper {
public:
    Stamper(Impl impl, std::span<const uint8_t> challenge) : impl_(impl) {
        const Bytes prefix = concat({as_bytes(stamp_label), challenge});
        const std::size_t full = prefix.size() / block_size;
        for (std::size_t i = 0; i < full; ++i) compress(impl_, mid_, prefix.data() + i * block_size);
        nonce_at_ = prefix.size() - full * block_size;
        std::copy(prefix.begin() + static_cast<std::ptrdiff_t>(full * block_size), prefix.end(), tail_.begin());
        tail_[nonce_at_ + nonce_size] = 0x80;
        tail_blocks_ = nonce_at_ + nonce_size + 1 + 8 <= block_size ? 1 : 2;
        store_u64_be(tail_.data() + tail_blocks_ * block_size - 8, (prefix.size() + nonce_size) * 8);
    }

    State state(uint64_t nonce) const {
        alignas(16) std::array<uint8_t, 2 * block_size> buf = tail_;
        store_u64_be(buf.data() + nonce_at_, nonce);
        State s = mid_;
        for (std::size_t b = 0; b < tail_blocks_; ++b) compress(impl_, s, buf.data() + b * block_size);
        return s;
    }

    Impl impl() const { return impl_; }
    const State& midstate() const { return mid_; }
    const uint8_t* tail() const { return tail_.data(); }
    std::size_t nonce_at() const { return nonce_at_; }
    bool one_block() const { return tail_blocks_ == 1; }

private:
    Impl impl_;
    State mid_ = sha256_block::initial_state;
    alignas(16) std::array<uint8_t, 2 * block_size> tail_{};
    std::size_t nonce_at_ = 0;
    std::size_t tail_blocks_ = 1;
};

/// Word H0 of a state whose hash might start with `difficulty` zero bits
/// (more than 32 cannot be told from H0 alone) has these bits clear.
uint32_t first_word_mask(uint8_t difficulty) {
    return difficulty >= 32 ? 0xffffffffu : ~(0xffffffffu >> difficulty);
}

bool meets(const State& s, uint8_t difficulty, uint32_t mask) {
    if ((s[0] & mask) != 0) return false;
    const StampHash h = state_bytes(s);
    return leading_zero_bits(h) >= difficulty;
}

/// The first nonce in [first, first + count) that meets the difficulty.
using RangeSearch = std::optional<uint64_t> (*)(const Stamper&, uint64_t first, uint64_t count, uint8_t difficulty);

std::optional<uint64_t> search_any(const Stamper& st, uint64_t first, uint64_t count, uint8_t difficulty) {
    const uint32_t mask = first_word_mask(difficulty);
    for (uint64_t i = 0; i < count; ++i)
        if (meets(st.state(first + i), difficulty, mask)) return first + i;
    return std::nullopt;
}

#ifdef HYLDREX_SHA_X86

namespace x = sha256_x86;

/// The nonce's bytes as parts of the three big-endian message words starting
/// at word nonce_at / 4.
struct NonceWords {
    uint32_t w0, w1, w2;
};
inline NonceWords nonce_words(uint64_t nonce, unsigned shift) {
    const unsigned __int128 v = static_cast<unsigned __int128>(nonce) << shift;
    return {static_cast<uint32_t>(v >> 64), static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}

/// Message words of group G (W[4G..4G+3]) for a nonce whose first word is W0.
template <int W0, int G>
HYLDREX_SHA_INLINE __m128i group_words(const __m128i* tmpl, NonceWords n) {
    if constexpr (4 * G + 3 < W0 || 4 * G > W0 + 2) {
        return tmpl[G];
    } else {
        constexpr auto pick = [](int j, NonceWords v) -> uint32_t {
            return j == W0 ? v.w0 : j == W0 + 1 ? v.w1 : j == W0 + 2 ? v.w2 : 0;
        };
        const __m128i lanes = _mm_set_epi32(static_cast<int>(pick(4 * G + 3, n)), static_cast<int>(pick(4 * G + 2, n)),
                                            static_cast<int>(pick(4 * G + 1, n)), static_cast<int>(pick(4 * G, n)));
        return _mm_or_si128(tmpl[G], lanes);
    }
}

template <int W0>
HYLDREX_SHA_INLINE void message(const __m128i* tmpl, NonceWords n, __m128i w[4]) {
    w[0] = group_words<W0, 0>(tmpl, n);
    w[1] = group_words<W0, 1>(tmpl, n);
    w[2] = group_words<W0, 2>(tmpl, n);
    w[3] = group_words<W0, 3>(tmpl, n);
}

/// The whole hash of a candidate whose word H0 passed the quick test.
HYLDREX_SHA_INLINE bool full_check(x::Regs r, x::Regs mid, uint8_t difficulty) {
    State s;
    x::store_state(x::add(r, mid), s);
    return leading_zero_bits(state_bytes(s)) >= difficulty;
}

/// The search over a one-block tail whose nonce starts in message word W0:
/// two nonces per step, the rounds before word W0 done once.
template <int W0>
HYLDREX_SHA_TARGET std::optional<uint64_t> search_sha_ni(const Stamper& st, uint64_t first, uint64_t count,
                                                         uint8_t difficulty) {
    const uint8_t* tail = st.tail();
    const __m128i tmpl[4] = {x::load_words(tail), x::load_words(tail + 16), x::load_words(tail + 32),
                             x::load_words(tail + 48)};
    const unsigned shift = 8 * (4 - static_cast<unsigned>(st.nonce_at() % 4));
    const uint32_t mask = first_word_mask(difficulty);
    const uint32_t mid_a = st.midstate()[0];
    const x::Regs mid = x::load_state(st.midstate());

    // Rounds 0 to first_round - 1 read only words before W0; the pair of
    // rounds holding word W0 is the first that differs between nonces.
    constexpr int first_round = W0 & ~1;
    x::Regs pre = mid;
    for (int g = 0; 4 * g < first_round; ++g) {
        const __m128i wk = _mm_add_epi32(tmpl[g], x::constants(g));
        x::rounds_lo(pre, wk);
        if (4 * g + 2 < first_round) x::rounds_hi(pre, wk);
    }

    for (uint64_t i = 0; i < count; i += 2) {
        const uint64_t na = first + i;
        __m128i wa[4], wb[4];
        message<W0>(tmpl, nonce_words(na, shift), wa);
        message<W0>(tmpl, nonce_words(na + 1, shift), wb);
        x::Regs ra = pre, rb = pre;
        x::rounds2_from(ra, wa, rb, wb, first_round);
        if (((x::word_a(ra) + mid_a) & mask) == 0 && full_check(ra, mid, difficulty)) return na;
        if (((x::word_a(rb) + mid_a) & mask) == 0 && full_check(rb, mid, difficulty)) return na + 1;
    }
    return std::nullopt;
}

// A one-block tail holds at most 47 bytes before the nonce, so the nonce
// starts in one of the words 0 to 11.
template <std::size_t... W>
constexpr std::array<RangeSearch, sizeof...(W)> sha_ni_searches(std::index_sequence<W...>) {
    return {search_sha_ni<static_cast<int>(W)>...};
}
constexpr auto one_block_searches = sha_ni_searches(std::make_index_sequence<12>{});

#endif

RangeSearch range_search(const Stamper& st) {
#ifdef HYLDREX_SHA_X86
    if (st.impl() == Impl::ShaNi && st.one_block()) return one_block_searches.at(st.nonce_at() / 4);
#endif
    return search_any;
}

// Threads take chunks of nonces in increasing order and look at the stop flag
// between batches; both are even, as the interleaved search takes pairs.
constexpr uint64_t chunk_size = uint64_t{1} << 16;
constexpr uint64_t chunk_count = uint64_t{1} << 48;  // 2^64 nonces in all
constexpr uint64_t batch_size = uint64_t{1} << 10;
static_assert(chunk_size % batch_size == 0 && batch_size % 2 == 0);

struct SharedSearch {
    SharedSearch(const Stamper& st, uint8_t d, std::atomic<uint64_t>* t)
        : stamper(st), search(range_search(st)), difficulty(d), tries(t) {}

    const Stamper& stamper;
    const RangeSearch search;
    const uint8_t difficulty;
    std::atomic<uint64_t>* const tries;
    std::atomic<uint64_t> next_chunk{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::optional<uint64_t> found;  // the smallest nonce found, guarded by mu

    void run() {
        for (;;) {
            const uint64_t chunk = next_chunk.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= chunk_count) return;
            for (uint64_t off = 0; off < chunk_size; off += batch_size) {
                if (stop.load(std::memory_order_relaxed)) return;
                const uint64_t first = chunk * chunk_size + off;
                const auto hit = search(stamper, first, batch_size, difficulty);
                if (tries) tries->fetch_add(hit ? *hit - first + 1 : batch_size, std::memory_order_relaxed);
                if (hit) {
                    std::lock_guard lock{mu};
                    if (!found || *hit < *found) found = hit;
                    stop.store(true, std::memory_order_relaxed);
                    return;
                }
            }
        }
    }
};

// Below this difficulty a search is over before extra threads would start.
constexpr uint8_t parallel_difficulty = 14;

}  // namespace

Impl detected_impl() {
    static const Impl impl = sha256_block::sha_ni_available() ? Impl::ShaNi : Impl::Portable;
    return impl;
}

StampHash stamp_hash_with(Impl impl, std::span<const uint8_t> challenge, uint64_t nonce) {
    return state_bytes(Stamper{impl, challenge}.state(nonce));
}

std::optional<uint64_t> solve_with(Impl impl, unsigned threads, std::span<const uint8_t> challenge,
                                   uint8_t difficulty, std::atomic<uint64_t>* tries) {
    if (difficulty == 0) return 0;
    const Stamper stamper{impl, challenge};
    SharedSearch shared{stamper, difficulty, tries};
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back([&shared] { shared.run(); });
        } catch (const std::system_error&) {
            break;  // fewer threads than asked for only make it slower
        }
    }
    shared.run();
    for (auto& t : helpers) t.join();
    return shared.found;
}

StampHash stamp_hash(std::span<const uint8_t> challenge, uint64_t nonce) {
    return stamp_hash_with(detected_impl(), challenge, nonce);
}

uint32_t leading_zero_bits(std::span<const uint8_t, 32> hash) {
    uint32_t bits = 0;
    for (uint8_t b : hash) {
        if (b != 0) return bits + static_cast<uint32_t>(std::countl_zero(b));
        bits += 8;
    }
    return bits;
}

bool verify(std::span<const uint8_t> challenge, uint8_t difficulty, uint64_t nonce) {
    return leading_zero_bits(stamp_hash(challenge, nonce)) >= difficulty;
}

std::optional<uint64_t> solve(std::span<const uint8_t> challenge, uint8_t difficulty, std::atomic<uint64_t>* tries) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return solve_with(detected_impl(), difficulty < parallel_difficulty ? 1 : cores, challenge, difficulty, tries);
}

}  // namespace hyldrex::pow
