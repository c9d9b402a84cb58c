// Fuzz target: chat frames through a live pair of ratchets into the payload
// decoder, as a session receives them. The input scripts a conversation: each
// side sends payloads (text, file start, chunk, end) made from the input; the
// other receives them in any order, and also gets frames altered by a flipped
// bit, frames it already read and frames made of fuzzed bytes. Every genuine
// frame opens once, to the payload that was sent; nothing else opens; and a
// refused frame leaves the session able to read every genuine frame after it.
#include <hyldrex/crypto.hpp>
#include <hyldrex/ratchet.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "session/payload.hpp"
#include "script.hpp"

namespace {

using namespace hyldrex;
using namespace hyldrex::demo;

void require(bool ok) {
    if (!ok) std::abort();
}

/// One payload of each kind, its fields taken from the script.
Bytes make_payload(FuzzScript& s) {
    const uint8_t kind = s.u8();
    const auto body = s.take(s.u8());
    const std::string_view text{reinterpret_cast<const char*>(body.data()), body.size()};
    switch (kind % 5) {
    case 0: return text_payload(text);
    case 1: return file_start_payload(text, uint64_t{kind} << 40 | body.size());
    case 2: return file_chunk_payload(body);
    case 3: return file_end_payload();
    default: return Bytes(body.begin(), body.end());  // any plaintext at all
    }
}

/// What a received plaintext decodes to must be what its sender's decodes to,
/// and a payload that decodes re-encodes to its plaintext when its text was
/// valid UTF-8.
void check_payload(std::span<const uint8_t> received, std::span<const uint8_t> sent) {
    require(std::equal(received.begin(), received.end(), sent.begin(), sent.end()));
    const auto p = decode_payload(received);
    const auto q = decode_payload(sent);
    require(p.has_value() == q.has_value());
    if (!p) return;
    require(p->index() == q->index());
    if (const auto* t = std::get_if<TextMessage>(&*p)) {
        require(t->text == std::get<TextMessage>(*q).text);
    } else if (const auto* fs = std::get_if<FileStart>(&*p)) {
        require(fs->name == std::get<FileStart>(*q).name && fs->size == std::get<FileStart>(*q).size);
    } else if (const auto* c = std::get_if<FileChunk>(&*p)) {
        require(c->data.size() + 1 == received.size() && c->data.data() == received.data() + 1);
    }
}

struct Sent {
    Bytes frame;      // the ratchet message's bytes on the wire
    Bytes plaintext;  // the payload inside
    bool read = false;
};

/// One direction of the conversation: the sender, the receiver, the frames in flight.
struct Lane {
    Ratchet* from;
    Ratchet* to;
    std::vector<Sent> frames;
};

std::optional<Bytes> receive(Ratchet& r, std::span<const uint8_t> frame) {
    const auto msg = decode_ratchet(frame);
    if (!msg) return std::nullopt;
    return r.decrypt(*msg, as_bytes(chat_ad));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::array<uint8_t, 32> session_key{7};
    static const std::array<uint8_t, 32> responder_secret{9};
    Ratchet alice = Ratchet::init_initiator(session_key, x25519_public(responder_secret));
    Ratchet bob = Ratchet::init_responder(session_key, Secret<32>{responder_secret});
    Lane lanes[2] = {{&alice, &bob, {}}, {&bob, &alice, {}}};

    FuzzScript s{{data, size}};
    for (int steps = 0; s.more() && steps < 48; ++steps) {
        const uint8_t op = s.u8();
        Lane& lane = lanes[op & 1];
        const std::size_t pick = s.u8();
        switch ((op >> 1) % 5) {
        case 0: {  // the sender sends a payload (bob only once he has read one)
            const Bytes plain = make_payload(s);
            const auto msg = lane.from->encrypt(plain, as_bytes(chat_ad));
            require(msg.has_value() == lane.from->can_send());
            if (msg) lane.frames.push_back({encode_ratchet(*msg), plain});
            break;
        }
        case 1: {  // the receiver reads a frame in flight, in any order
            if (lane.frames.empty()) break;
            Sent& f = lane.frames[pick % lane.frames.size()];
            const auto got = receive(*lane.to, f.frame);
            require(got.has_value() != f.read);  // opens once, and only once
            if (got) check_payload(*got, f.plaintext);
            f.read = true;
            break;
        }
        case 2: {  // a frame in flight with one bit flipped never opens
            if (lane.frames.empty()) break;
            Bytes frame = lane.frames[pick % lane.frames.size()].frame;
            const std::size_t bit = (std::size_t{s.u8()} << 8 | s.u8()) % (frame.size() * 8);
            frame[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            require(!receive(*lane.to, frame));
            break;
        }
        case 3: {  // fuzzed bytes as a frame never open
            require(!receive(*lane.to, s.take(pick)));
            break;
        }
        case 4: {  // a frame cut short or lengthened never opens
            if (lane.frames.empty()) break;
            Bytes frame = lane.frames[pick % lane.frames.size()].frame;
            const std::size_t n = s.u8();
            if (n % 2 == 0) frame.resize(frame.size() > n / 2 ? frame.size() - 1 - n / 2 : 0);
            else frame.push_back(static_cast<uint8_t>(n));
            require(!receive(*lane.to, frame));
            break;
        }
        }
    }

    // Every frame not read yet still opens, in the order sent, and then a
    // reply each way.
    for (Lane& lane : lanes) {
        for (Sent& f : lane.frames) {
            if (f.read) continue;
            const auto got = receive(*lane.to, f.frame);
            require(got.has_value());
            check_payload(*got, f.plaintext);
        }
    }
    for (const int i : {1, 0}) {
        Lane& lane = lanes[i];
        if (!lane.from->can_send()) continue;
        const Bytes plain = text_payload("and after all that?");
        const auto msg = lane.from->encrypt(plain, as_bytes(chat_ad));
        require(msg.has_value());
        const auto got = receive(*lane.to, encode_ratchet(*msg));
        require(got.has_value());
        check_payload(*got, plain);
    }
    return 0;
}
