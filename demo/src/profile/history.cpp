// Conversation logs: sealed files re-read under the profile lock before each write.
#include "profile/history.hpp"

#include <map>

#include <hyldrex/keystore.hpp>

#include "base/failure.hpp"
#include "profile/profile.hpp"

namespace hyldrex::demo {
namespace {

/// The log in `path`; empty when missing, set aside when it does not open.
MessageLog read_log(const std::string& path) {
    auto log = load_sealed<MessageLog>(path, "message history", [](std::span<const uint8_t> blob) {
        return MessageLog::from_encrypted(storage_key(), blob);
    });
    return log ? std::move(*log) : MessageLog{};
}

}  // namespace

History History::load(std::string path) {
    History h;
    h.path_ = std::move(path);
    h.log_ = read_log(h.path_);
    return h;
}

void History::record(Direction direction, std::string_view text) {
    ProfileLock lock;
    log_ = read_log(path_);
    log_.append(direction, now_ms(), text);
    write_profile_file(path_, log_.to_encrypted(storage_key()));
}

void SharedHistory::record(Direction direction, std::string_view text) {
    std::lock_guard lock{mu_};
    try {
        history_.record(direction, text);
    } catch (const Failure& e) {
        // The chat goes on; the user learns that this message was not kept.
        err(std::string("warning: message not saved to the history: ") + e.what() + "\n");
    }
}

MessageLog SharedHistory::log() const {
    std::lock_guard lock{mu_};
    return history_.log();
}

std::shared_ptr<SharedHistory> shared_history(const std::string& path) {
    static std::mutex mu;
    static std::map<std::string, std::weak_ptr<SharedHistory>> open;
    std::lock_guard lock{mu};
    if (auto h = open[path].lock()) return h;
    auto h = std::make_shared<SharedHistory>(History::load(path));
    open[path] = h;
    return h;
}

}  // namespace hyldrex::demo
