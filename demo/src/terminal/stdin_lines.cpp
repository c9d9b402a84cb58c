// The blocking line reader behind the chat's standard input.
#include "terminal/stdin_lines.hpp"

#include <cerrno>
#include <poll.h>
#include <system_error>
#include <utility>
#include <thread>
#include <unistd.h>

#include <hyldrex/bytes.hpp>

namespace hyldrex::demo {

StdinLines& StdinLines::instance() {
    // Leaked on purpose: the detached reader may still use it while the process exits.
    static StdinLines* lines = new StdinLines{0};
    return *lines;
}

void StdinLines::request(Deliver deliver) {
    std::lock_guard lock{mu_};
    if (!ready_.empty()) {
        InputItem item = std::move(ready_.front());
        ready_.pop_front();
        deliver(std::move(item));
        return;
    }
    if (final_) {
        deliver(*final_);
        return;
    }
    waiter_ = std::move(deliver);
    start_locked();
    wanted_.notify_one();
}

void StdinLines::withdraw() {
    std::lock_guard lock{mu_};
    waiter_ = nullptr;
}

void StdinLines::give_back(InputItem item) {
    std::lock_guard lock{mu_};
    if (waiter_) {
        auto w = std::exchange(waiter_, nullptr);
        w(std::move(item));
        return;
    }
    ready_.push_front(std::move(item));
}

void StdinLines::start_locked() {
    if (started_) return;
    started_ = true;
    std::thread{[this] { reader(); }}.detach();
}

void StdinLines::reader() {
    for (;;) {
        {
            std::unique_lock lock{mu_};
            wanted_.wait(lock, [&] { return waiter_ != nullptr; });
        }
        InputItem item = read_item();
        const bool last = item.kind == InputItem::Kind::End || (item.kind == InputItem::Kind::Error && read_failed_);
        std::lock_guard lock{mu_};
        if (last) final_ = item;
        if (waiter_) {
            auto w = std::exchange(waiter_, nullptr);
            w(std::move(item));
        } else if (!last) {
            ready_.push_back(std::move(item));
        }
        if (last) return;
    }
}

InputItem StdinLines::read_item() {
    using Kind = InputItem::Kind;
    for (;;) {
        if (auto nl = buf_.find('\n'); nl != std::string::npos || (eof_ && !buf_.empty())) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl == std::string::npos ? buf_.size() : nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!is_utf8(as_bytes(line))) return {Kind::Error, "standard input: line is not valid UTF-8"};
            return {Kind::Line, std::move(line)};
        }
        if (eof_) return {Kind::End, {}};
        char chunk[65536];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            buf_.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            eof_ = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, -1);
        } else if (errno != EINTR) {
            const std::string why = std::error_code{errno, std::system_category()}.message();
            eof_ = read_failed_ = true;
            buf_.clear();
            return {Kind::Error, "standard input: " + why};
        }
    }
}

}  // namespace hyldrex::demo
