// Shared test helpers: hex, known-answer files, temporary directories and
// the built program run as a child process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <hyldrex/bytes.hpp>
#include <span>

namespace hyldrex::test {

using namespace std::chrono_literals;

Bytes from_hex(std::string_view hex);
std::string to_hex(std::span<const uint8_t> bytes);
template <std::size_t N>
std::array<uint8_t, N> array_from_hex(std::string_view hex) {
    Bytes b = from_hex(hex);
    std::array<uint8_t, N> out{};
    if (b.size() != N) throw std::runtime_error("array_from_hex: wrong length");
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

/// Path of the project's own known-answer files.
std::string vector_dir();
/// Whole file as text; throws if it cannot be read.
std::string slurp(const std::string& path);

/// One case of a known-answer file: `Key = value` lines, with the section it is in.
struct VecCase {
    std::string section;
    std::map<std::string, std::string> fields;
    Bytes bytes(const std::string& key) const { return from_hex(fields.at(key)); }
};
/// Reads a file in the `[Section]` / `Key = HEX` / blank-line format.
std::vector<VecCase> read_vec(const std::string& path);

/// A fresh directory under the system temporary folder, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/// Environment changes for a child: a value sets, nothing unsets.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

/// The built hyldrex-demo binary.
std::string demo_bin();

/// A child process with piped standard input, output and error. Output is
/// collected by reader threads; waits have time-outs and never sleep-and-hope.
class Process {
public:
    enum class Stream { Out, Err };

    Process(std::vector<std::string> argv, const std::string& cwd, const EnvChanges& env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void write(std::string_view text);
    void close_stdin();

    /// Waits until `needle` appears in the stream after the last match found by
    /// this method; true if it did within `timeout`.
    bool wait_for(Stream s, std::string_view needle, std::chrono::milliseconds timeout = 20s);
    /// Waits for the process to end; its exit status (128 + signal for a signal),
    /// or nothing on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
    /// Sends SIGTERM (then SIGKILL) to this child, by its PID.
    void kill();

    std::string out() const;
    std::string err() const;
    int pid() const { return pid_; }

private:
    struct Sink {
        std::string text;
        std::size_t cursor = 0;
        bool closed = false;
    };
    void pump(int fd, Sink& sink);

    int pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> status_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    Sink out_, err_;
    std::thread out_thread_, err_thread_;
};

/// Runs a command to its end with the given standard input.
struct RunResult {
    int status;
    std::string out;
    std::string err;
};
RunResult run(std::vector<std::string> argv, const std::string& cwd, const EnvChanges& env = {},
              std::string_view input = {}, std::chrono::milliseconds timeout = 60s);

/// A loopback port that was free a moment ago.
uint16_t free_port();

/// A blocking TCP connection to a loopback port that speaks frames by hand
/// (version, type, 4-byte length, payload), for what real clients never send.
class FrameConn {
public:
    /// Connects to 127.0.0.1:port; `rcvbuf`, when given, sets the receive
    /// buffer before connecting (a small one makes a peer's writes stall early).
    explicit FrameConn(uint16_t port, std::optional<int> rcvbuf = std::nullopt);
    ~FrameConn();
    FrameConn(const FrameConn&) = delete;
    FrameConn& operator=(const FrameConn&) = delete;

    /// Sends the bytes; false if the peer has closed or reset the connection.
    bool send_raw(std::span<const uint8_t> bytes);
    bool send_frame(uint8_t type, std::span<const uint8_t> payload, uint8_t version = 1);

    struct Reply {
        uint8_t type;
        Bytes payload;
    };
    /// The next whole frame; nothing when the stream ends (or is reset) first.
    /// Throws if neither happens within `timeout`.
    std::optional<Reply> read_frame(std::chrono::milliseconds timeout = 20s);
    /// True when the stream ends with no further byte (waiting at most `timeout`).
    bool ends_without_data(std::chrono::milliseconds timeout = 20s);
    void close();

private:
    /// Reads exactly n bytes; false at the end of the stream or a reset.
    bool read_exact(uint8_t* out, std::size_t n, std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
};

/// The environment of a profile-neutral run: no profile chosen, strict mode off.
extern const EnvChanges clean_env;

/// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

/// Unix permission bits of a file, or -1.
int file_mode(const std::string& path);
bool file_exists(const std::string& path);
std::vector<std::string> list_dir(const std::string& path);

}  // namespace hyldrex::test
