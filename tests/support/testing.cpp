// Test helpers: hex, known-answer files, temporary directories, child processes.
#include "testing.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace hyldrex::test {

Bytes from_hex(std::string_view hex) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::runtime_error("from_hex: bad digit");
    };
    if (hex.size() % 2) throw std::runtime_error("from_hex: odd length");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(val(hex[2 * i]) << 4 | val(hex[2 * i + 1]));
    return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

std::string vector_dir() { return HYLDREX_VECTOR_DIR; }

std::string demo_bin() { return HYLDREX_DEMO_BIN; }

std::string slurp(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<VecCase> read_vec(const std::string& path) {
    std::istringstream in{slurp(path)};
    std::vector<VecCase> cases;
    std::string section, line;
    VecCase cur;
    auto flush = [&] {
        if (!cur.fields.empty()) {
            cur.section = section;
            cases.push_back(std::move(cur));
        }
        cur = {};
    };
    auto trim = [](std::string s) {
        auto b = s.find_first_not_of(" \t\r");
        auto e = s.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string{} : s.substr(b, e - b + 1);
    };
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            flush();
            section = line.substr(1, line.size() - 2);
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string::npos) throw std::runtime_error("bad vec line: " + line);
        cur.fields[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    flush();
    return cases;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hyldrex-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

Process::Process(std::vector<std::string> argv, const std::string& cwd, const EnvChanges& env) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    // Build the child's environment before forking.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv{*e};
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v) vars[k] = *v;
        else vars.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    stdin_fd_ = in_pipe[1];
    out_thread_ = std::thread{[this, fd = out_pipe[0]] { pump(fd, out_); }};
    err_thread_ = std::thread{[this, fd = err_pipe[0]] { pump(fd, err_); }};
}

void Process::pump(int fd, Sink& sink) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock{mu_};
        if (n <= 0) {
            sink.closed = true;
            cv_.notify_all();
            break;
        }
        sink.text.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
    }
    ::close(fd);
}

Process::~Process() {
    kill();
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
}

void Process::write(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("write to child failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

void Process::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

bool Process::wait_for(Stream s, std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock{mu_};
    Sink& sink = s == Stream::Out ? out_ : err_;
    bool found = cv_.wait_for(lock, timeout, [&] {
        auto pos = sink.text.find(needle, sink.cursor);
        if (pos == std::string::npos) return sink.closed;
        sink.cursor = pos + needle.size();
        return true;
    });
    if (!found) return false;
    // The predicate also ends the wait when the stream closed; tell the cases apart.
    return sink.cursor >= needle.size() &&
           sink.text.compare(sink.cursor - needle.size(), needle.size(), needle) == 0;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Let the readers drain what the child wrote before it ended.
            if (out_thread_.joinable()) out_thread_.join();
            if (err_thread_.joinable()) err_thread_.join();
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        ::poll(nullptr, 0, 5);
    }
}

void Process::kill() {
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(5s)) {
        ::kill(pid_, SIGKILL);
        wait_exit(5s);
    }
}

std::string Process::out() const {
    std::lock_guard lock{mu_};
    return out_.text;
}

std::string Process::err() const {
    std::lock_guard lock{mu_};
    return err_.text;
}

RunResult run(std::vector<std::string> argv, const std::string& cwd, const EnvChanges& env, std::string_view input,
              std::chrono::milliseconds timeout) {
    Process p{std::move(argv), cwd, env};
    if (!input.empty()) p.write(input);
    p.close_stdin();
    auto st = p.wait_exit(timeout);
    if (!st) {
        p.kill();
        throw std::runtime_error("command timed out; stderr so far: " + p.err());
    }
    return {*st, p.out(), p.err()};
}

const EnvChanges clean_env = {{"HYLDREX_PROFILE", std::nullopt}, {"HYLDREX_STRICT", std::nullopt}};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

FrameConn::FrameConn(uint16_t port, std::optional<int> rcvbuf) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (rcvbuf) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*rcvbuf, sizeof *rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const std::string why = std::strerror(errno);
        ::close(fd_);
        throw std::runtime_error("connect to port " + std::to_string(port) + " failed: " + why);
    }
}

FrameConn::~FrameConn() { close(); }

void FrameConn::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool FrameConn::send_raw(std::span<const uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool FrameConn::send_frame(uint8_t type, std::span<const uint8_t> payload, uint8_t version) {
    Bytes f(6 + payload.size());
    f[0] = version;
    f[1] = type;
    store_u32_be(f.data() + 2, static_cast<uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), f.begin() + 6);
    return send_raw(f);
}

bool FrameConn::read_exact(uint8_t* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) throw std::runtime_error("no data from the peer in time");
        const ssize_t got = ::recv(fd_, out + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<FrameConn::Reply> FrameConn::read_frame(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t head[6];
    if (!read_exact(head, sizeof head, deadline)) return std::nullopt;
    Reply r{head[1], Bytes(load_u32_be(head + 2))};
    if (!read_exact(r.payload.data(), r.payload.size(), deadline)) return std::nullopt;
    return r;
}

bool FrameConn::ends_without_data(std::chrono::milliseconds timeout) {
    uint8_t byte;
    return !read_exact(&byte, 1, std::chrono::steady_clock::now() + timeout);
}

int file_mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace hyldrex::test
