// Frames on a byte stream and the byte layouts of the handshake messages.
#include <hyldrex/wire.hpp>

#include <functional>
#include <variant>

#include <gtest/gtest.h>

#include "testing.hpp"

namespace hyldrex {
namespace {

using test::to_hex;

struct Frame {
    uint8_t type;
    Bytes payload;
};
struct EndOfStream {};
using ReadOutcome = std::variant<Frame, FrameError, EndOfStream>;

// Reads frames from a buffer the way the socket reader does: exactly six
// header bytes, the header checks, then exactly `length` payload bytes.
// `consumed` shows how far into the stream each read went.
class BufferFrameReader {
public:
    explicit BufferFrameReader(std::span<const uint8_t> stream) : stream_(stream) {}

    ReadOutcome next() {
        if (stream_.size() - consumed_ < frame_header_size) return EndOfStream{};
        auto header_bytes = stream_.subspan(consumed_).first<frame_header_size>();
        consumed_ += frame_header_size;
        ParsedHeader parsed = parse_frame_header(header_bytes);
        if (parsed.error) return *parsed.error;
        if (!parsed.header) {
            ADD_FAILURE() << "a header is either accepted or refused";
            return EndOfStream{};
        }
        const std::size_t length = parsed.header->length;
        if (stream_.size() - consumed_ < length) return EndOfStream{};
        Frame f{parsed.header->type, Bytes(stream_.begin() + consumed_, stream_.begin() + consumed_ + length)};
        consumed_ += length;
        return f;
    }
    std::size_t consumed() const { return consumed_; }

private:
    std::span<const uint8_t> stream_;
    std::size_t consumed_ = 0;
};

Bytes pattern(std::size_t n, uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

template <std::size_t N>
std::array<uint8_t, N> pattern_array(uint8_t seed) {
    std::array<uint8_t, N> a{};
    Bytes b = pattern(N, seed);
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}

std::array<uint8_t, frame_header_size> header(uint8_t version, uint8_t type, uint32_t length) {
    std::array<uint8_t, frame_header_size> h{version, type};
    store_u32_be(h.data() + 2, length);
    return h;
}

TEST(Frame, RoundTripsBackToBackFramesUpToTheCap) {
    const std::vector<std::pair<uint8_t, std::size_t>> cases = {
        {1, 0}, {4, 1}, {5, 1216}, {6, 96}, {4, max_payload}, {200, 0},
    };
    Bytes stream;
    for (auto [type, size] : cases) {
        auto frame = encode_frame(type, pattern(size, type));
        ASSERT_TRUE(frame) << "payload of " << size << " bytes";
        ASSERT_EQ(frame->size(), frame_header_size + size);
        stream.insert(stream.end(), frame->begin(), frame->end());
    }
    BufferFrameReader reader{stream};
    for (auto [type, size] : cases) {
        ReadOutcome got = reader.next();
        ASSERT_TRUE(std::holds_alternative<Frame>(got)) << "payload of " << size << " bytes";
        EXPECT_EQ(std::get<Frame>(got).type, type);
        EXPECT_EQ(std::get<Frame>(got).payload, pattern(size, type));
    }
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(reader.next()));
    EXPECT_EQ(reader.consumed(), stream.size());
}

TEST(Frame, HeaderIsVersionTypeAndBigEndianLength) {
    auto frame = encode_frame(5, pattern(258, 0));
    ASSERT_TRUE(frame);
    EXPECT_EQ(to_hex(std::span{*frame}.first(6)), "010500000102");
    auto empty = encode_frame(4, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(to_hex(*empty), "010400000000");
}

TEST(Frame, RefusesToEncodeAPayloadAboveTheCap) {
    EXPECT_FALSE(encode_frame(4, Bytes(max_payload + 1)));
    EXPECT_FALSE(encode_frame(4, Bytes(2 * max_payload)));
}

TEST(Frame, RefusesADeclaredLengthAboveTheCapBeforeReadingThePayload) {
    for (uint32_t length : {uint32_t{max_payload + 1}, uint32_t{0x01000000}, uint32_t{0xffffffff}}) {
        // The stream holds enough bytes for the payload: the refusal must come from the header alone.
        auto h = header(1, 4, length);
        Bytes stream(h.begin(), h.end());
        stream.resize(frame_header_size + max_payload + 1, 0xaa);
        BufferFrameReader reader{stream};
        ReadOutcome got = reader.next();
        ASSERT_TRUE(std::holds_alternative<FrameError>(got)) << length;
        EXPECT_EQ(std::get<FrameError>(got), FrameError::TooLarge) << length;
        EXPECT_EQ(reader.consumed(), frame_header_size) << length;
    }
    EXPECT_EQ(frame_error_text(FrameError::TooLarge), "frame exceeds size cap");
}

TEST(Frame, AcceptsADeclaredLengthOfExactlyTheCap) {
    ParsedHeader parsed = parse_frame_header(header(1, 4, max_payload));
    ASSERT_TRUE(parsed.header);
    EXPECT_FALSE(parsed.error);
    EXPECT_EQ(parsed.header->type, 4);
    EXPECT_EQ(parsed.header->length, max_payload);
}

TEST(Frame, RefusesAnotherVersionEvenWhenTheLengthIsAlsoTooLarge) {
    for (uint8_t version : {0, 2, 255}) {
        for (uint32_t length : {uint32_t{0}, uint32_t{16}, uint32_t{max_payload + 1}, uint32_t{0xffffffff}}) {
            ParsedHeader parsed = parse_frame_header(header(version, 1, length));
            EXPECT_FALSE(parsed.header);
            ASSERT_TRUE(parsed.error) << int{version} << " " << length;
            EXPECT_EQ(*parsed.error, FrameError::UnsupportedVersion) << int{version} << " " << length;
        }
    }
    EXPECT_EQ(frame_error_text(FrameError::UnsupportedVersion), "unsupported wire version");
}

// A pattern for a hello whose encapsulation key holds only 12-bit values below
// q = 3329, as decode_hello demands: bit 3 of each high nibble and the top
// bit of each third byte are cleared, so every value stays below 0x800.
Bytes hello_pattern(uint8_t seed) {
    Bytes b = pattern(hello_size, seed);
    for (std::size_t i = 32; i < 32 + 1152; i += 3) {
        b[i + 1] &= 0x77;
        b[i + 2] &= 0x7f;
    }
    return b;
}

ResponderHello sample_hello() {
    const Bytes b = hello_pattern(2);
    ResponderHello h{pattern_array<32>(1), {}};
    std::copy(b.begin() + 32, b.end(), h.ek.bytes.begin());
    return h;
}
InitiatorReply sample_reply() {
    return InitiatorReply{pattern_array<32>(3), pqkem::Ciphertext{pattern_array<pqkem::ciphertext_size>(4)}};
}
AuthReply sample_auth_reply() { return AuthReply{sample_reply(), pattern_array<32>(5), pattern_array<64>(6)}; }
AuthConfirm sample_confirm() { return AuthConfirm{pattern_array<32>(7), pattern_array<64>(8)}; }

// Each decoder, seen as "does this input decode", and its message's exact size.
struct DecoderCase {
    const char* name;
    std::size_t size;
    std::function<bool(std::span<const uint8_t>)> decodes;
};

TEST(HandshakeCodec, DecodersAcceptOnlyTheirExactLength) {
    const std::vector<DecoderCase> decoders = {
        {"hello", 1216, [](auto in) { return decode_hello(in).has_value(); }},
        {"reply", 1120, [](auto in) { return decode_reply(in).has_value(); }},
        {"auth reply", 1216, [](auto in) { return decode_auth_reply(in).has_value(); }},
        {"confirm", 96, [](auto in) { return decode_auth_confirm(in).has_value(); }},
    };
    for (const auto& d : decoders) {
        EXPECT_TRUE(d.decodes(d.name == std::string("hello") ? hello_pattern(9) : pattern(d.size, 9))) << d.name;
        for (std::size_t wrong : {std::size_t{0}, d.size - 1, d.size + 1, 2 * d.size}) {
            EXPECT_FALSE(d.decodes(pattern(wrong, 9))) << d.name << " of " << wrong << " bytes";
        }
    }
}

TEST(HandshakeCodec, AHelloWhoseKeyHoldsAValueOfQOrMoreIsRefused) {
    // The encapsulation key starts at byte 32; each pair of 12-bit values
    // shares three bytes: even = b0 | (b1 & 0x0f) << 8, odd = b1 >> 4 | b2 << 4.
    // Each case writes a value of q = 3329 or more, then q - 1 in its place.
    using Triple = std::array<uint8_t, 3>;
    struct Case {
        const char* what;
        std::size_t at;
        Triple too_big, below_q;
    };
    const Case cases[] = {
        {"first value q", 32, {0x01, 0x0d, 0x00}, {0x00, 0x0d, 0x00}},
        {"second value q", 32, {0x00, 0x10, 0xd0}, {0x00, 0x00, 0xd0}},
        {"last value 4095", 32 + 1149, {0x00, 0xf0, 0xff}, {0x00, 0x00, 0xd0}},
    };
    for (const auto& c : cases) {
        Bytes in = hello_pattern(3);
        std::copy(c.too_big.begin(), c.too_big.end(), in.begin() + static_cast<std::ptrdiff_t>(c.at));
        EXPECT_FALSE(decode_hello(in)) << c.what;
        std::copy(c.below_q.begin(), c.below_q.end(), in.begin() + static_cast<std::ptrdiff_t>(c.at));
        EXPECT_TRUE(decode_hello(in)) << c.what;
    }
}

TEST(HandshakeCodec, EncodingsHaveTheirFixedSizes) {
    EXPECT_EQ(encode_hello(sample_hello()).size(), 1216u);
    EXPECT_EQ(encode_reply(sample_reply()).size(), 1120u);
    EXPECT_EQ(encode_auth_reply(sample_auth_reply()).size(), 1216u);
    EXPECT_EQ(encode_auth_confirm(sample_confirm()).size(), 96u);
}

TEST(HandshakeCodec, DecodersSliceFieldsAtTheirOffsets) {
    // Hand-laid bytes, so a field swap shared by encoder and decoder still shows.
    const Bytes hello_in = hello_pattern(11);
    auto hello = decode_hello(hello_in);
    ASSERT_TRUE(hello);
    EXPECT_EQ(to_hex(hello->x_pub), to_hex(std::span{hello_in}.subspan(0, 32)));
    EXPECT_EQ(to_hex(hello->ek.bytes), to_hex(std::span{hello_in}.subspan(32, 1184)));

    Bytes in = pattern(1216, 11);
    std::span<const uint8_t> s{in};

    auto ar = decode_auth_reply(in);
    ASSERT_TRUE(ar);
    EXPECT_EQ(to_hex(ar->reply.x_pub), to_hex(s.subspan(0, 32)));
    EXPECT_EQ(to_hex(ar->reply.ct.bytes), to_hex(s.subspan(32, 1088)));
    EXPECT_EQ(to_hex(ar->id_pub), to_hex(s.subspan(1120, 32)));
    EXPECT_EQ(to_hex(ar->sig), to_hex(s.subspan(1152, 64)));

    auto confirm = decode_auth_confirm(s.first(96));
    ASSERT_TRUE(confirm);
    EXPECT_EQ(to_hex(confirm->id_pub), to_hex(s.subspan(0, 32)));
    EXPECT_EQ(to_hex(confirm->sig), to_hex(s.subspan(32, 64)));
}

TEST(HandshakeCodec, EncodeThenDecodeGivesTheSameRecordByteForByte) {
    Bytes hello = encode_hello(sample_hello());
    auto h = decode_hello(hello);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->x_pub, sample_hello().x_pub);
    EXPECT_EQ(h->ek.bytes, sample_hello().ek.bytes);
    EXPECT_EQ(encode_hello(*h), hello);

    Bytes reply = encode_reply(sample_reply());
    auto r = decode_reply(reply);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->x_pub, sample_reply().x_pub);
    EXPECT_EQ(r->ct.bytes, sample_reply().ct.bytes);
    EXPECT_EQ(encode_reply(*r), reply);

    Bytes auth = encode_auth_reply(sample_auth_reply());
    auto a = decode_auth_reply(auth);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->reply.x_pub, sample_reply().x_pub);
    EXPECT_EQ(a->reply.ct.bytes, sample_reply().ct.bytes);
    EXPECT_EQ(a->id_pub, sample_auth_reply().id_pub);
    EXPECT_EQ(a->sig, sample_auth_reply().sig);
    EXPECT_EQ(encode_auth_reply(*a), auth);

    Bytes confirm = encode_auth_confirm(sample_confirm());
    auto c = decode_auth_confirm(confirm);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id_pub, sample_confirm().id_pub);
    EXPECT_EQ(c->sig, sample_confirm().sig);
    EXPECT_EQ(encode_auth_confirm(*c), confirm);
}

TEST(HandshakeCodec, AuthReplyStartsWithTheReplyEncoding) {
    AuthReply ar = sample_auth_reply();
    Bytes whole = encode_auth_reply(ar);
    Bytes reply = encode_reply(ar.reply);
    ASSERT_EQ(reply.size(), reply_size);
    EXPECT_EQ(Bytes(whole.begin(), whole.begin() + reply_size), reply);
    EXPECT_EQ(to_hex(std::span{whole}.subspan(1120, 32)), to_hex(ar.id_pub));
    EXPECT_EQ(to_hex(std::span{whole}.subspan(1152, 64)), to_hex(ar.sig));
}

}  // namespace
}  // namespace hyldrex
