// Recording one message into a conversation log of 10 and of 100,000 messages:
// each message is one record appended and flushed, so the two should cost the
// same. Each log is made once (in the whole-file form, converted by its first
// message) in a fresh directory under the system's temporary folder; each run
// adds its iterations to it.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "profile/durable_file.hpp"
#include "profile/history.hpp"
#include "profile/profile.hpp"

namespace {

using namespace hyldrex;
using namespace hyldrex::demo;

/// A profile in a directory of its own, removed at exit.
struct BenchProfile {
    std::filesystem::path dir;
    std::unique_ptr<Profile> profile;

    BenchProfile() {
        std::string templ = (std::filesystem::temp_directory_path() / "hyldrex-history-bench-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = templ;
        profile = std::make_unique<Profile>("bench", dir.string());
    }
    ~BenchProfile() {
        profile.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

/// The log of `messages` messages, made on first use.
History& log_of(int64_t messages) {
    static BenchProfile where;
    static std::map<int64_t, std::unique_ptr<History>> logs;
    auto& h = logs[messages];
    if (h) return *h;
    Profile& profile = *where.profile;
    const std::string path = profile.history_file("peer-" + std::to_string(messages));
    MessageLog log;
    for (int64_t i = 0; i < messages; ++i)
        log.append(i % 2 ? Direction::Received : Direction::Sent, 1'700'000'000'000 + static_cast<uint64_t>(i),
                   "message " + std::to_string(i) + " of an ordinary conversation");
    if (replace_durably(path, log.to_encrypted(profile.storage_key()))) throw std::runtime_error("cannot write " + path);
    h = std::make_unique<History>(History::load(profile, path));
    h->record(Direction::Sent, "the message that converts the log");
    return *h;
}

void BM_HistoryRecord(benchmark::State& state) {
    History& h = log_of(state.range(0));
    for (auto _ : state) h.record(Direction::Sent, "one more message of an ordinary conversation");
    state.counters["messages"] = static_cast<double>(h.log().len());
}
BENCHMARK(BM_HistoryRecord)
    ->Name("history/record")
    ->Arg(10)
    ->Arg(100'000)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
