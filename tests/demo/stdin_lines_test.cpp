// The chat's line reader over a pipe: line endings, bad UTF-8, the final end of
// input, and requests that are withdrawn or whose lines are handed back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <unistd.h>

#include "terminal/stdin_lines.hpp"

namespace hyldrex::demo {
namespace {

using namespace std::chrono_literals;
using Kind = InputItem::Kind;

/// A reader over a fresh pipe. Readers are never destroyed (their thread may
/// still hold them), so they are kept reachable here.
struct PipeLines {
    int write_fd = -1;
    StdinLines* lines = nullptr;

    PipeLines() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        write_fd = fds[1];
        static auto* keep = new std::vector<StdinLines*>;  // a root that is never destroyed
        keep->push_back(lines = new StdinLines{fds[0]});
    }
    ~PipeLines() { close_input(); }
    void write(std::string_view s) const {
        if (::write(write_fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) throw std::runtime_error("write");
    }
    void close_input() {
        if (write_fd >= 0) ::close(write_fd);
        write_fd = -1;
    }
    /// The next item, waiting at most 10 s.
    InputItem next() const {
        auto p = std::make_shared<std::promise<InputItem>>();
        auto f = p->get_future();
        lines->request([p](InputItem item) { p->set_value(std::move(item)); });
        if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no item");
        return f.get();
    }
};

TEST(StdinLines, SplitsLinesAndEndsForGood) {
    PipeLines in;
    in.write("one\r\ntwo\n\xff\xfe\n\nlast");
    in.close_input();
    const std::vector<std::pair<Kind, std::string>> expected = {
        {Kind::Line, "one"},
        {Kind::Line, "two"},
        {Kind::Error, "standard input: line is not valid UTF-8"},  // that line only
        {Kind::Line, ""},
        {Kind::Line, "last"},  // no newline before the end
        {Kind::End, ""},
        {Kind::End, ""},  // the end is final
    };
    for (const auto& [kind, text] : expected) {
        const InputItem item = in.next();
        EXPECT_EQ(item.kind, kind) << text;
        EXPECT_EQ(item.text, text);
    }
}

TEST(StdinLines, AWithdrawnRequestIsNotServedAndItsLineWaitsForTheNext) {
    PipeLines in;
    bool called = false;
    in.lines->request([&](InputItem) { called = true; });
    in.lines->withdraw();
    in.write("typed between sessions\n");
    // The reader was already waiting in read(): the line is kept, not lost.
    const InputItem item = in.next();
    EXPECT_FALSE(called);
    EXPECT_EQ(item.kind, Kind::Line);
    EXPECT_EQ(item.text, "typed between sessions");
}

TEST(StdinLines, AnItemHandedBackComesFirst) {
    PipeLines in;
    in.write("second\n");
    in.lines->give_back({Kind::Line, "first"});
    EXPECT_EQ(in.next().text, "first");
    EXPECT_EQ(in.next().text, "second");
}

}  // namespace
}  // namespace hyldrex::demo
