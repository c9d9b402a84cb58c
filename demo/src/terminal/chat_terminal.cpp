// The terminal chat: lines from standard input, the peer's messages on standard output.
#include "terminal/chat_terminal.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/chat.hpp"
#include "base/failure.hpp"
#include "profile/profile.hpp"
#include "session/payload.hpp"
#include "terminal/stdin_lines.hpp"

namespace hyldrex::demo {
namespace {

/// What the input loop waits for: a line (or the end of input), the peer's
/// disconnection, or the end of the receiving task. One queue, in arrival order.
struct ChatEvent {
    // Only an Input event carries a meaningful `input`; Disconnected and ReceiverDone events leave
    // it default-constructed.
    enum class Kind { Input, Disconnected, ReceiverDone };
    Kind kind;
    InputItem input;
};

using EventQueue = net::experimental::concurrent_channel<void(boost::system::error_code, ChatEvent)>;

/// State shared by the input loop and the receiving task of one session; both
/// run on one strand.
struct TerminalChat final : ChatSink {
    // The queue is built on the coroutine's executor with room for 16 events. The session takes
    // over the ratchet and the optional contact name.
    TerminalChat(net::any_io_executor ex, Profile& profile, tcp::socket& stream, Ratchet r,
                 std::optional<std::string> contact)
        : session(profile, stream, std::move(r), std::move(contact)), events(std::move(ex), 16) {}

    ChatSession session;
    EventQueue events;
    // Set once a ReceiverDone event has been taken from the queue. stop_session reads it to choose
    // between waiting for more events and only draining what is already queued.
    bool receiver_done = false;
    // Keeps at most one read request open with StdinLines at a time. It is cleared when an Input
    // event is taken, so the next pass of the input loop asks for the following line.
    bool input_requested = false;

    // try_send never suspends, so this can be called from the stdin callback and from report,
    // neither of which is a coroutine.
    void post(ChatEvent::Kind kind, InputItem input = {}) {
        // The queue has room for every event a session can have outstanding.
        events.try_send(boost::system::error_code{}, ChatEvent{kind, std::move(input)});
    }

    // Called by the session's receiving task for each event. It prints the event's line, and on
    // Disconnected it also wakes the input loop through the queue.
    void report(const SessionEvent& event) override {
        // event_line gives "" for events the terminal does not show, such as FileProgress, so
        // nothing is printed for them.
        if (const std::string line = event_line(event); !line.empty()) out(line);
        if (std::holds_alternative<Disconnected>(event)) post(ChatEvent::Kind::Disconnected);
    }
};

/// The refusal of a line longer than one message holds.
std::string too_long_line(std::size_t size) {
    // With a line of 5000 bytes this reads "[line not sent: 5000 bytes, and one message holds at
    // most …]". The size is in bytes, not characters.
    return "[line not sent: " + std::to_string(size) + " bytes, and one message holds at most " +
           std::to_string(max_text_bytes) + " bytes]";
}

/// Stops the receiving task and waits until it has ended; hands unused input back.
net::awaitable<void> stop_session(const std::shared_ptr<TerminalChat>& st) {
    StdinLines& input = StdinLines::instance();
    // Withdrawing first stops standard input from handing further lines to this session while it
    // winds down.
    input.withdraw();
    // The session is stopped only while the receiver is still running; once ReceiverDone has been
    // seen, there is nothing left to stop.
    if (!st->receiver_done) st->session.stop();
    // The loop ends when the receiver has finished and the queue is empty, or when waiting on the
    // queue reports an error.
    for (;;) {
        // Drain what is queued; wait only while the receiver is still running.
        bool got = false;
        ChatEvent ev{};
        if (st->receiver_done) {
            st->events.try_receive([&](boost::system::error_code, ChatEvent e) {
                ev = std::move(e);
                got = true;
            });
            // The receiver is done and nothing is queued, so no further event can arrive.
            if (!got) break;
        } else {
            // While the receiver runs, this waits. The ReceiverDone that its completion handler
            // posts is what eventually switches the loop to draining only.
            auto [ec, e] = co_await st->events.async_receive(net::as_tuple(net::use_awaitable));
            if (ec) break;
            ev = std::move(e);
        }
        if (ev.kind == ChatEvent::Kind::ReceiverDone) st->receiver_done = true;
        // A line that was read but not consumed goes back to StdinLines, so whichever reader comes
        // next still gets it.
        if (ev.kind == ChatEvent::Kind::Input) input.give_back(std::move(ev.input));
    }
}

/// The input side: sends what the user types until the session ends.
net::awaitable<void> input_loop(const std::shared_ptr<TerminalChat>& st, bool is_initiator,
                                const std::optional<std::string>& first) {
    ChatSession& session = st->session;
    // Only the initiator sends the opening message, then the optional first text, which is echoed
    // as "you> …".
    if (is_initiator) {
        co_await session.send_opening();
        if (first) {
            co_await session.send_text(*first);
            out("you> " + display_safe(*first) + "\n");
        }
    }
    out("--- chat ready: type a line + Enter to send, or '/file <path>' to send a file (Ctrl-C to quit) ---\n");

    StdinLines& input = StdinLines::instance();
    for (;;) {
        if (!st->input_requested) {
            st->input_requested = true;
            // The callback captures the shared state by shared_ptr, so the queue outlives a line
            // that arrives late.
            input.request([st](InputItem item) { st->post(ChatEvent::Kind::Input, std::move(item)); });
        }
        auto [ec, ev] = co_await st->events.async_receive(net::as_tuple(net::use_awaitable));
        // A queue error ends the chat quietly, with no exception.
        if (ec) co_return;
        switch (ev.kind) {
        case ChatEvent::Kind::Disconnected:
            co_return;
        case ChatEvent::Kind::ReceiverDone:
            // The receiver only ends on its own when the connection is gone.
            st->receiver_done = true;
            co_return;
        case ChatEvent::Kind::Input:
            break;
        }
        // This request has been answered; clearing the flag makes the next pass issue a new one.
        st->input_requested = false;
        // End of input is a normal finish. A read error is thrown as a Failure, which
        // chat_on_strand rethrows after stopping the session.
        if (ev.input.kind == InputItem::Kind::End) co_return;
        if (ev.input.kind == InputItem::Kind::Error) throw Failure{ev.input.text};

        const std::string& line = ev.input.text;
        if (line.empty()) continue;
        // Until the session may send, typed lines are dropped with a notice rather than held back.
        if (!session.can_send()) {
            out("[not ready to send yet — waiting for the peer's first message]\n");
            continue;
        }
        if (line == "/help") {
            out("  commands:  /file <path>  — send a file     /help — this help\n"
                "  anything else is sent as a text message. Ctrl-C to quit.\n");
            continue;
        }
        // Text after the 6-character "/file " prefix, trimmed, is the path. A failed send is
        // printed, and the chat goes on.
        if (line.starts_with("/file ")) {
            std::string failure;
            try {
                const SentFile f = co_await session.send_file(trim(std::string_view{line}.substr(6)));
                out("you> [sent file '" + display_safe(f.name) + "' (" + std::to_string(f.size) + " bytes)]\n");
            } catch (const std::exception& e) {
                failure = error_text(e);
            }
            if (!failure.empty()) out("[" + display_safe(failure) + "]\n");
            continue;
        }
        // The limit is compared in bytes, so a line with multi-byte characters reaches it with
        // fewer characters.
        if (line.size() > max_text_bytes) {
            // Refused here, before the ratchet moves: the chat goes on.
            out(too_long_line(line.size()) + "\n");
            continue;
        }
        // A typed line is not echoed here, unlike the first message passed on the command line.
        co_await session.send_text(line);
    }
}

// Prints any stored history, starts the receiving task, runs the input loop, and then stops the
// session before any failure from the input loop is rethrown.
net::awaitable<void> chat_on_strand(Profile& profile, tcp::socket& stream, Ratchet ratchet, bool is_initiator,
                                    std::optional<std::string> first, std::optional<std::string> contact) {
    auto ex = co_await net::this_coro::executor;
    auto st = std::make_shared<TerminalChat>(ex, profile, stream, std::move(ratchet), std::move(contact));
    // The whole history is assembled into one block and written with a single out call.
    if (const auto& h = st->session.history()) {
        const MessageLog log = h->log();
        if (!log.is_empty()) {
            std::string block = "--- " + std::to_string(log.len()) + " earlier message(s) with this contact ---\n";
            for (const Message& m : log.messages())
                block += std::string("  [history] ") + (m.direction == Direction::Received ? "peer" : "you") + "> " +
                         display_safe(m.text) + "\n";
            out(block + "--- end of history ---\n");
        }
    }

    // The completion handler ignores any exception from the receiver and posts ReceiverDone in
    // every case. Its copy of st keeps the shared state alive until then.
    net::co_spawn(ex, [st]() -> net::awaitable<void> { co_await st->session.receive(*st); },
                  [st](std::exception_ptr) { st->post(ChatEvent::Kind::ReceiverDone); });

    // The failure is kept rather than handled in the catch block, because co_await may not appear
    // inside a handler and stop_session must be awaited.
    std::exception_ptr failure;
    try {
        co_await input_loop(st, is_initiator, first);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await stop_session(st);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::string banner_lines(std::string_view via, const IdentityPublic& peer_id, std::string_view sas) {
    // `via` is placed inside the parentheses. With direct_via this gives "(X25519 + ML-KEM-768 —
    // direct (fast, NOT anonymous))".
    return "post-quantum session established ✓ (X25519 + ML-KEM-768" + std::string(via) + ")\n" +
           "verified peer identity: " + key_fingerprint(peer_id) + "\n" +
           "safety check (compare with your peer out-of-band): " + std::string(sas) + "\n";
}

std::string pin_lines(const PinOutcome& pin) {
    const std::string shown = display_safe(pin.contact);
    // The contact name is quoted so that the suggested command line passes it as a single
    // argument.
    const std::string quoted = "\"" + shown + "\"";
    switch (pin.state) {
    case PinState::New:
        return "📌 new contact '" + shown + "' pinned (trust-on-first-use, NOT yet verified)\n" +
               "    compare the safety emoji out-of-band, then run: hyldrex-demo verify " + quoted + "\n";
    case PinState::Verified:
        return "✅ known contact '" + shown + "' — identity matches your VERIFIED pin\n";
    case PinState::Known:
        return "✓ known contact '" + shown + "' — identity matches the pin (not yet verified)\n" +
               "    to verify: compare the safety emoji, then run: hyldrex-demo verify " + quoted + "\n";
    case PinState::Changed:
        return "⚠️  WARNING: identity for '" + shown + "' has CHANGED since you pinned it!\n" +
               "     previously pinned: " + pin.previous.value_or("") + "\n" +
               "     now presenting:    " + pin.fingerprint + "\n" +
               "     This is a key reset — or a man-in-the-middle. Verify out-of-band before trusting.\n";
    }
    // Reached only for a state not listed above; the result is then empty.
    return {};
}

std::string refused_text(const PinOutcome& pin) {
    return "chat refused: '" + display_safe(pin.contact) +
           "' is a VERIFIED contact and presents another key; nothing was sent or recorded. "
           "If they really have a new key, run: hyldrex-demo accept-key \"" + display_safe(pin.contact) + "\"";
}

std::string event_line(const SessionEvent& event) {
    // One overload per SessionEvent alternative; std::visit picks the one that matches the held
    // alternative.
    struct Lines {
        std::string operator()(const TextReceived& e) const { return "peer> " + display_safe(e.text) + "\n"; }
        std::string operator()(const FileOffered& e) const {
            return "[receiving file '" + display_safe(e.name) + "' (" + std::to_string(e.size) + " bytes) -> " +
                   e.path + "]\n";
        }
        std::string operator()(const FileProgress&) const { return {}; }
        std::string operator()(const FileSaved& e) const {
            return "✓ received file '" + display_safe(e.name) + "' (" + std::to_string(e.received) + " bytes)" +
                   (e.mismatch ? " [SIZE MISMATCH]" : "") + " -> " + e.path + "\n";
        }
        std::string operator()(const FileRefused& e) const {
            // NoRoom and Cancelled have their own wording; any other reason falls through to the
            // error text.
            if (e.why == FileRefused::Why::NoRoom)
                return "[refusing incoming file '" + display_safe(e.name) + "' (" + std::to_string(e.size) +
                       " bytes): not enough free disk space]\n";
            if (e.why == FileRefused::Why::Cancelled)
                return "[incoming file '" + display_safe(e.name) + "' cancelled; what came of it was removed]\n";
            return "[cannot save incoming file: " + e.error + "]\n";
        }
        std::string operator()(const Undecryptable&) const { return "[undecryptable message dropped]\n"; }
        std::string operator()(const Disconnected&) const { return "\n[peer disconnected]\n"; }
    };
    return std::visit(Lines{}, event);
}

net::awaitable<void> run_chat(Profile& profile, tcp::socket& stream, Ratchet ratchet, bool is_initiator,
                              std::optional<std::string> first, std::optional<std::string> contact) {
    // Both activities of the session run on one strand, so the socket is never
    // used from two threads at once.
    auto strand = net::make_strand(stream.get_executor());
    // Awaiting co_spawn with use_awaitable makes the caller wait for the whole chat, and any
    // exception thrown on the strand reaches the caller.
    co_await net::co_spawn(strand,
                           chat_on_strand(profile, stream, std::move(ratchet), is_initiator, std::move(first), std::move(contact)),
                           net::use_awaitable);
}

}  // namespace hyldrex::demo
