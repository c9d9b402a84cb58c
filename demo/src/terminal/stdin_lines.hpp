// Lines of standard input, read by one blocking thread off the event loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace hyldrex::demo {

/// One thing read from standard input.
struct InputItem {
    enum class Kind { Line, End, Error };
    Kind kind = Kind::End;
    std::string text;  // the line without its ending, or the error message
};

/// Standard input as a sequence of lines for the whole process. Sessions come
/// and go (a listener serves peers one after another); input is read only
/// while a session asks for it, and a line read for a session that has ended
/// is kept for the next one. The end of input and read errors are final: every
/// later request gets them again. A line that is not valid UTF-8 is an error
/// item for that line only.
///
/// The reader thread is detached and the object is never destroyed, so a
/// process can end while the thread is blocked in read().
class StdinLines {
public:
    using Deliver = std::function<void(InputItem)>;

    /// The process-wide reader of file descriptor 0.
    static StdinLines& instance();

    /// A reader of another descriptor (tests).
    explicit StdinLines(int fd) : fd_(fd) {}

    /// Asks for the next item. `deliver` is called exactly once, with the lock
    /// of this object held, either at once or later from the reader thread,
    /// unless the request is withdrawn first. One request at a time.
    void request(Deliver deliver);

    /// Withdraws an outstanding request; after it returns `deliver` is not called.
    void withdraw();

    /// Returns an item that was delivered but not used; the next request gets it.
    void give_back(InputItem item);

private:
    void start_locked();
    void reader();
    InputItem read_item();

    const int fd_;
    std::mutex mu_;
    std::condition_variable wanted_;
    std::deque<InputItem> ready_;
    std::optional<InputItem> final_;
    Deliver waiter_;
    bool started_ = false;
    // Owned by the reader thread.
    std::string buf_;
    bool eof_ = false;
    bool read_failed_ = false;
};

}  // namespace hyldrex::demo
