// The invite ledger file.
#include "profile/invite_ledger.hpp"

#include <algorithm>

#include <hyldrex/secret.hpp>

#include "profile/profile.hpp"

namespace hyldrex::demo {

std::optional<Answer> InviteLedger::answer_to(const Digest& request) const {
    for (const AnsweredRequest& a : answered)
        if (a.request == request) return a.answer;
    return std::nullopt;
}

// An invite counts as used only once a request under it has the answer Accepted; a request
// answered otherwise leaves the invite usable.
bool InviteLedger::used_up(const Digest& invite) const {
    return std::any_of(answered.begin(), answered.end(),
                       [&](const AnsweredRequest& a) { return a.invite == invite && a.answer == Answer::Accepted; });
}

// Layout: version byte 1, the answered count, then per entry the invite, the request and the
// answer byte; then the sent count, then per entry a 16-bit name length, the name, the rendezvous,
// a 32-bit transcript length, the transcript and the inviter.
Bytes invite_ledger_bytes(const InviteLedger& ledger) {
    ByteWriter w;
    w.put_u8(1);
    w.put_u32_be(static_cast<uint32_t>(ledger.answered.size()));
    for (const AnsweredRequest& a : ledger.answered) {
        w.put(a.invite);
        w.put(a.request);
        w.put_u8(static_cast<uint8_t>(a.answer));
    }
    w.put_u32_be(static_cast<uint32_t>(ledger.sent.size()));
    for (const SentRequest& s : ledger.sent) {
        w.put_u16_be(static_cast<uint16_t>(s.name.size()));
        w.put(as_bytes(s.name));
        w.put(s.rendezvous);
        w.put_u32_be(static_cast<uint32_t>(s.transcript.size()));
        w.put(s.transcript);
        w.put(s.inviter);
    }
    return std::move(w).finish();
}

std::optional<InviteLedger> parse_invite_ledger(std::span<const uint8_t> plain) {
    ByteReader r{plain};
    // Any version other than 1 is refused outright.
    if (r.u8() != 1) return std::nullopt;
    InviteLedger ledger;
    const uint32_t answered = r.u32_be();
    // Each record is at least this long: a count past what is left is not believed.
    if (answered > r.remaining() / 65) return std::nullopt;
    for (uint32_t i = 0; i < answered; ++i) {
        AnsweredRequest a;
        r.copy(a.invite);
        r.copy(a.request);
        const uint8_t answer = r.u8();
        if (answer != 1 && answer != 2) return std::nullopt;
        a.answer = static_cast<Answer>(answer);
        ledger.answered.push_back(a);
    }
    const uint32_t sent = r.u32_be();
    // Same check for sent records: with 139 bytes left, a count above 1 is refused.
    if (sent > r.remaining() / 70) return std::nullopt;
    for (uint32_t i = 0; i < sent; ++i) {
        SentRequest s;
        const auto name = r.take(r.u16_be());
        s.name.assign(name.begin(), name.end());
        r.copy(s.rendezvous);
        const auto transcript = r.take(r.u32_be());
        s.transcript.assign(transcript.begin(), transcript.end());
        r.copy(s.inviter);
        // The name and transcript lengths come from the data, so a reader that ran short is caught
        // here before the record is kept.
        if (r.failed()) return std::nullopt;
        ledger.sent.push_back(std::move(s));
    }
    // Trailing bytes make the whole ledger invalid.
    if (!r.done()) return std::nullopt;
    return ledger;
}

namespace {

std::string ledger_file(const Profile& profile) { return profile.data_file("invite-ledger"); }

std::optional<InviteLedger> open_ledger(Profile& profile, std::span<const uint8_t> blob) {
    auto plain = open_at_rest(profile.storage_key(), invite_ledger_at_rest_label, blob);
    if (!plain) return std::nullopt;
    auto ledger = parse_invite_ledger(*plain);
    // The plaintext is wiped whether or not it parsed.
    wipe(*plain);
    return ledger;
}

}  // namespace

InviteLedger load_invite_ledger(Profile& profile) {
    // When load_sealed yields no ledger, an empty one is used.
    return load_sealed<InviteLedger>(profile, ledger_file(profile), "invite ledger",
                                     [&](std::span<const uint8_t> blob) { return open_ledger(profile, blob); })
        .value_or(InviteLedger{});
}

bool update_invite_ledger(Profile& profile, const std::function<bool(InviteLedger&)>& change) {
    // The lock spans the load, the change and the write, so two updaters cannot each write over
    // the other's change; a change returning false leaves the file untouched.
    ProfileLock lock{profile};
    InviteLedger ledger = load_invite_ledger(profile);
    if (!change(ledger)) return false;
    Bytes plain = invite_ledger_bytes(ledger);
    write_profile_file(ledger_file(profile), seal_at_rest(profile.storage_key(), invite_ledger_at_rest_label, plain));
    wipe(plain);
    return true;
}

}  // namespace hyldrex::demo
