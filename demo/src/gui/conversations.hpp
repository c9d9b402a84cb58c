// The browser server's conversations: one per contact, living in the server
// whether or not a page shows it. Each holds the running chat session (if
// any), what it said since it started, the unread count and the last
// message; a page's chat socket attaches to one and detaches again without
// ending it. Calls from people who are no contact wait here as requests
// until the person accepts (naming them) or refuses, or they expire.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include <hyldrex/identity.hpp>
#include <hyldrex/ratchet.hpp>
#include <hyldrex/secret.hpp>

#include "base/tcp.hpp"
#include "gui/chat_channel.hpp"
#include "profile/profile.hpp"
#include "session/session_setup.hpp"

namespace hyldrex::demo {

/// How long a call from someone who is no contact waits for the person's answer.
constexpr std::chrono::seconds request_lifetime{120};

/// Calls waiting for an answer at once; a caller past them is let go at once.
constexpr std::size_t request_limit = 32;

/// Live frames of a session kept for a page that attaches later; older ones
/// are dropped (the stored log still has every message).
constexpr std::size_t transcript_limit = 2000;

/// A chat whose handshake is done, ready to run.
struct EstablishedChat {
    EstablishedChat(tcp::socket s, Ratchet r) : socket(std::move(s)), ratchet(std::move(r)) {}
    tcp::socket socket;
    Ratchet ratchet;
    bool is_initiator = false;
    /// The identity key of the side that dialled: of two chats with one
    /// contact at once, the one dialled by the smaller key is kept.
    IdentityPublic dialler{};
    /// What trust on first use found (for a request: the fingerprint only).
    PinOutcome pin;
    std::string sas;
    IdentityPublic peer{};
    /// The caller's address, for the accepting side's status line.
    std::string from;
    /// The pair's root, stored when a request is accepted.
    Secret<32> root;
};

class Conversations : public std::enable_shared_from_this<Conversations> {
public:
    /// With `files`, the chats keep received files in its downloads and send its uploads.
    explicit Conversations(Profile& profile, std::shared_ptr<const ChatFiles> files = nullptr)
        : profile_(profile), files_(std::move(files)) {}
    Conversations(const Conversations&) = delete;
    Conversations& operator=(const Conversations&) = delete;

    /// Runs `chat` as the conversation of its pin's contact. When that
    /// conversation already runs a chat, one of the two is kept: the newer
    /// when both were dialled by the same side (the peer came back), else the
    /// one dialled by the smaller identity key, so that both ends keep the
    /// same connection. The other is closed. False when `chat` was the one closed.
    bool adopt(EstablishedChat chat);

    /// What a page's chat socket gets on attaching: the frames that replay
    /// the running chat so far (pin, emoji, the stored and live messages,
    /// each live one after an "at" frame with its time), then live frames on
    /// `to_page`, which closes when the chat ends or another page attaches.
    struct Attachment {
        uint64_t id = 0;
        std::vector<std::string> replay;
        std::shared_ptr<TextQueue> to_page;
    };
    /// Attaches to `contact`'s running chat; nothing when none runs. The
    /// contact's unread count goes to zero while a page is attached.
    std::optional<Attachment> attach(const std::string& contact, net::any_io_executor ex);
    /// Gives a text the attached page sent to the chat; false once the chat
    /// is over or another page took the conversation. Waits while the
    /// chat's queue is full.
    net::awaitable<bool> send(const std::string& contact, uint64_t attachment, std::string text);
    /// Gives a file command of the attached page (page_file_command) to the
    /// chat, numbered with no text; false as for send.
    net::awaitable<bool> command(const std::string& contact, uint64_t attachment, std::string command);
    const std::shared_ptr<const ChatFiles>& files() const { return files_; }

    /// The page's socket closed: the chat goes on without it.
    void detach(const std::string& contact, uint64_t attachment);

    /// Dialling state for the list: under way, or failed (not reachable).
    void dialling(const std::string& contact);
    void unreachable(const std::string& contact);
    /// Forgets a conversation that runs no chat (its contact was renamed or removed).
    void forget(const std::string& contact);

    /// A caller who is no contact: kept as a request for request_lifetime.
    /// `from` is the address it called from. With request_limit requests
    /// waiting, the call is closed instead (false).
    bool add_request(EstablishedChat chat, std::string from);
    /// Pins the caller of request `id` as `name` and starts its chat; the
    /// contact's name (an existing contact's when the key was pinned in the
    /// meantime). Throws Failure when there is no such request or the name
    /// cannot be used (another key is pinned under it); the request stays then.
    std::string accept_request(const std::string& id, const std::string& name);
    /// Closes the call of request `id`; false when there is no such request.
    bool refuse_request(const std::string& id);

    /// {"conversations":[{"name","state","unread","last"}...],"requests":[{"id","fingerprint","from","sas","expires"}...]}
    /// for every contact of the book: state is "connected", "connecting",
    /// "unreachable" or "offline"; last is {"from":"you"|"peer","text","at"}
    /// (milliseconds since the epoch; 0 when from the stored log) or null.
    std::string json();

    /// Ends every chat and closes every request (the server is stopping).
    void close_all();

private:
    struct Live;
    enum class State { Offline, Connecting, Connected, Unreachable };
    struct Last {
        bool own = false;
        std::string text;
        int64_t at_ms = 0;  // 0: from the stored log
    };
    struct Conversation {
        std::shared_ptr<Live> live;  // the running chat, if any
        State state = State::Offline;
        unsigned unread = 0;
        std::optional<Last> last;
        bool last_loaded = false;           // `last` was read from the stored log once
        std::shared_ptr<TextQueue> page;    // the attached page's queue
        uint64_t page_id = 0;
        uint64_t page_base = 0;             // texts the chat had taken before this page attached
    };
    struct Request;
    net::awaitable<void> pump(std::string contact, std::shared_ptr<Live> live);
    Conversation& entry(const std::string& contact);  // mu_ held
    /// The conversation `attachment` is attached to, while its chat runs; mu_ held.
    Conversation* attached_locked(const std::string& contact, uint64_t attachment);
    void start(const std::string& contact, std::shared_ptr<Live> live, Ratchet ratchet, bool is_initiator);

    Profile& profile_;
    std::shared_ptr<const ChatFiles> files_;
    std::mutex mu_;
    std::map<std::string, Conversation> convs_;
    std::map<std::string, std::shared_ptr<Request>> requests_;
    uint64_t next_serial_ = 1;
};

}  // namespace hyldrex::demo
