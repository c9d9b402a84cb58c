// Conversation logs on disk: one sealed record appended per message, cut-short
// and damaged logs, the whole-file form of older logs, and removal.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "profile/history.hpp"
#include "profile/profile.hpp"
#include "session/session_setup.hpp"
#include "terminal/contacts_cmd.hpp"
#include "in_temp_dir.hpp"
#include "testing.hpp"

namespace hyldrex::demo {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

class HistoryFile : public test::InTempDir {
protected:
    std::string path() const { return profile_.history_file("bob"); }

    /// Records `texts` into bob's log, each through a fresh History as a new command would.
    void record_all(const std::vector<std::string>& texts) {
        // Opening a new History for each text means every record is appended by an object that has
        // just read the file back, so the tests cover reopening as well as appending.
        for (const std::string& t : texts) History::load(profile_, path()).record(Direction::Sent, t);
    }
    /// The texts of bob's log as a new reader finds them, and what it warned about.
    std::pair<std::vector<std::string>, std::string> read_back() {
        // Stderr is captured around the load alone, so the warnings a reader prints come back as a
        // string rather than reaching the test output.
        CaptureStderr();
        const MessageLog log = History::load(profile_, path()).log();
        std::string warned = GetCapturedStderr();
        std::vector<std::string> texts;
        for (const Message& m : log.messages()) texts.push_back(m.text);
        return {texts, warned};
    }
};

// Replaces the whole file with raw bytes in binary mode; the tests use it to put a spoiled log
// back in place of bob's.
void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream f{path, std::ios::binary | std::ios::trunc};
    f << bytes;
}

/// The size of one record of a text: length, nonce, message head, text, tag.
std::size_t record_size(const std::string& text) { return 4 + 12 + 13 + text.size() + 16; }

// These are the copies a damaged log is set aside as. A name matches only when path() has the same
// form as the names list_dir returns for the working directory.
std::vector<std::string> aside_files(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& name : test::list_dir("."))
        if (name.starts_with(path + ".unreadable-")) out.push_back(name);
    return out;
}

// One message, then two more through a single History: the earlier bytes must stay as they are,
// with exactly one record added per message.
TEST_F(HistoryFile, EachMessageAppendsOneRecordAndLeavesWhatIsWrittenAlone) {
    record_all({"first"});
    const std::string before = test::slurp(path());
    EXPECT_EQ(before.substr(0, 8), "hyldlog1");
    // The header is 24 bytes, and record_size("first") is 4+12+13+5+16 = 50, so the file holds 74
    // bytes.
    EXPECT_EQ(before.size(), 24 + record_size("first"));
    EXPECT_EQ(test::file_mode(path()), 0600);

    History h = History::load(profile_, path());
    h.record(Direction::Received, "second, received");
    // An empty text still gets a full record: 4+12+13+0+16 = 45 bytes.
    h.record(Direction::Sent, "");
    const std::string after = test::slurp(path());
    // Comparing the prefix shows that appending never rewrites what was already written.
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(after.size(), before.size() + record_size("second, received") + record_size(""));

    const MessageLog log = History::load(profile_, path()).log();
    ASSERT_EQ(log.len(), 3u);
    EXPECT_EQ(log.messages()[1].direction, Direction::Received);
    EXPECT_EQ(log.messages()[1].text, "second, received");
    EXPECT_EQ(log.messages()[2].direction, Direction::Sent);
    EXPECT_EQ(log.messages()[2].text, "");
    EXPECT_LE(log.messages()[0].timestamp_ms, log.messages()[2].timestamp_ms);
}

// Each case damages the tail of a two-record log; the reader must keep what is whole, warn with
// the length of the tail, and let the next write cut that tail off.
TEST_F(HistoryFile, ACutShortLastRecordIsDroppedWithAWarningAndCutOffByTheNextMessage) {
    const struct {
        std::string what;
        std::size_t cut;        // bytes taken off the end
        std::size_t zeros = 0;  // zero bytes added after that
    } cases[] = {
        {"one byte short", 1},
        {"only the length left", record_size("two") - 4},
        {"part of the length left", record_size("two") - 2},
        {"zeros after a crash", 0, 300},
        {"half a record, then zeros", record_size("two") / 2, 40},
        {"the end of a record never written", record_size("two") / 2, record_size("two") / 2},
    };
    // The log is removed and rebuilt for each case so that earlier cases leave nothing behind.
    for (const auto& c : cases) {
        std::filesystem::remove(path());
        record_all({"one", "two"});
        std::string bytes = test::slurp(path());
        // record_size("two") is 48, so a cut of 44 leaves only the 4-byte length of record two,
        // and a cut of 46 leaves 2 of those 4 bytes.
        bytes.resize(bytes.size() - c.cut);
        bytes.append(c.zeros, '\0');
        write_bytes(path(), bytes);
        // The bytes that survive intact: 24 + 48 = 72 when anything was cut; with a cut of 0, only
        // zeros were added, so record two stays and 120 bytes are whole.
        const std::size_t whole = 24 + record_size("one") + (c.cut == 0 ? record_size("two") : 0);
        const std::vector<std::string> kept = c.cut == 0 ? std::vector<std::string>{"one", "two"}
                                                         : std::vector<std::string>{"one"};

        auto [texts, warned] = read_back();
        EXPECT_EQ(texts, kept) << c.what;
        EXPECT_TRUE(std::regex_search(warned, std::regex{"warning: message history " + path() +
                                                         " ends in an incomplete record \\(\\d+ bytes\\)"}))
            << c.what << ": " << warned;

        record_all({"three"});
        const std::string now = test::slurp(path());
        // The next message first truncates to the whole part, so the partial record or the zeros
        // disappear instead of sitting between records.
        EXPECT_EQ(now.size(), whole + record_size("three")) << c.what;
        EXPECT_EQ(now.substr(0, whole), bytes.substr(0, whole)) << c.what;
        std::vector<std::string> expected = kept;
        expected.push_back("three");
        std::tie(texts, warned) = read_back();
        EXPECT_EQ(texts, expected) << c.what;
        EXPECT_EQ(warned, "") << c.what;
        // A cut-short tail is not treated as damage, so nothing is set aside for it.
        EXPECT_TRUE(aside_files(path()).empty()) << c.what;
    }
}

TEST_F(HistoryFile, ARecordThatDoesNotOpenIsLeftOutAndTheLogKeptAsideWhenNextWritten) {
    record_all({"one", "two", "three"});
    std::string bytes = test::slurp(path());
    // A flipped bit inside the second record's sealed text.
    bytes[24 + record_size("one") + 4 + 12 + 3] ^= 0x01;
    write_bytes(path(), bytes);

    // Only the record whose sealed text fails to open is skipped; the records on either side of it
    // still open.
    auto [texts, warned] = read_back();
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "three"}));
    EXPECT_NE(warned.find("has 1 record(s) that do not open; the messages that open are kept"), std::string::npos)
        << warned;
    EXPECT_TRUE(aside_files(path()).empty()) << "reading alone changes nothing";
    EXPECT_EQ(test::slurp(path()), bytes);

    // Writing to a damaged log prints output of its own, so it is captured here to keep it out of
    // the test output.
    CaptureStderr();
    record_all({"four"});
    GetCapturedStderr();
    const auto aside = aside_files(path());
    ASSERT_EQ(aside.size(), 1u);
    // The set-aside copy holds the damaged bytes unchanged, and the log rewritten in its place
    // keeps only the messages that opened.
    EXPECT_EQ(test::slurp(aside[0]), bytes) << "the damaged log is kept as it was";
    std::tie(texts, warned) = read_back();
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "three", "four"}));
    EXPECT_EQ(warned, "");
}

// When nothing in the file opens, reading sets it aside at once, unlike a log with a single bad
// record, and a new log is begun on the next write.
TEST_F(HistoryFile, ALogOfWhichNothingOpensIsSetAsideAndANewOneStarted) {
    const struct {
        std::string what;
        std::function<void(std::string&)> spoil;
    } cases[] = {
        {"another log id", [](std::string& b) { b[10] ^= 0x40; }},
        {"a length no record has", [](std::string& b) { b[24] = '\x7f'; }},
        {"no header and no sealed log", [](std::string& b) { b = "not a conversation log"; }},
    };
    for (const auto& c : cases) {
        // Aside copies from the previous case are removed so that exactly one copy is expected per
        // case.
        for (const auto& f : aside_files(path())) std::filesystem::remove(f);
        std::filesystem::remove(path());
        record_all({"one", "two"});
        std::string bytes = test::slurp(path());
        c.spoil(bytes);
        write_bytes(path(), bytes);

        auto [texts, warned] = read_back();
        EXPECT_TRUE(texts.empty()) << c.what;
        EXPECT_NE(warned.find("warning: message history " + path() + " does not open with this profile's key; kept as"),
                  std::string::npos)
            << c.what << ": " << warned;
        const auto aside = aside_files(path());
        ASSERT_EQ(aside.size(), 1u) << c.what;
        EXPECT_EQ(test::slurp(aside[0]), bytes) << c.what;

        record_all({"fresh"});
        std::tie(texts, warned) = read_back();
        EXPECT_EQ(texts, std::vector<std::string>{"fresh"}) << c.what;
    }
}

TEST_F(HistoryFile, ALogInTheWholeFileFormIsReadAsItIsAndConvertedByTheNextMessage) {
    // Written by the program before logs were append-only; profile "old".
    const std::string dir = test::vector_dir() + "/whole-file-log/";
    std::filesystem::copy_file(dir + "hyldrex-old-devkey.bin", "hyldrex-old-devkey.bin");
    std::filesystem::copy_file(dir + "hyldrex-old-history-bob.bin", "hyldrex-old-history-bob.bin");
    ::chmod("hyldrex-old-devkey.bin", 0600);
    // This profile is tied to the copied key, so only it opens the copied log.
    Profile old{"old"};
    const std::string file = old.history_file("bob");
    const std::string original = test::slurp(file);

    const MessageLog before = History::load(old, file).log();
    ASSERT_EQ(before.len(), 3u);
    // The timestamp is taken from the value read, so only the direction and text are checked for
    // this message.
    EXPECT_EQ(before.messages()[0], (Message{Direction::Sent, before.messages()[0].timestamp_ms, "hello bob"}));
    EXPECT_EQ(before.messages()[1].direction, Direction::Received);
    EXPECT_EQ(before.messages()[1].text, "hi! \xc3\xa9t\xc3\xa9");
    EXPECT_EQ(before.messages()[2].text, "");
    // Loading and reading must leave an old-format file byte for byte as it was.
    EXPECT_EQ(test::slurp(file), original) << "reading converts nothing";

    // `history` shows it as before.
    CaptureStdout();
    print_history(old, "bob");
    const std::string shown = GetCapturedStdout();
    EXPECT_NE(shown.find("conversation with 'bob' (3 message(s)):"), std::string::npos) << shown;
    EXPECT_NE(shown.find("] you> hello bob\n"), std::string::npos) << shown;

    History h = History::load(old, file);
    // The first write rewrites the whole file in the append form. After that, each message is
    // appended to it.
    h.record(Direction::Received, "after the change");
    const std::string converted = test::slurp(file);
    EXPECT_EQ(converted.substr(0, 8), "hyldlog1");
    const MessageLog after = History::load(old, file).log();
    ASSERT_EQ(after.len(), 4u);
    // The old messages must survive conversion exactly, timestamps included.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(after.messages()[i], before.messages()[i]) << i;
    EXPECT_EQ(after.messages()[3].text, "after the change");
    EXPECT_TRUE(aside_files(file).empty());

    // From now on messages are appended to the converted log.
    h.record(Direction::Sent, "and again");
    // The converted bytes stay as a prefix, so the second write only appended.
    EXPECT_EQ(test::slurp(file).substr(0, converted.size()), converted);
}

TEST_F(HistoryFile, RemoveDeletesEveryFileOfTheLogAndOnlyThose) {
    // check_contact needs a root secret, so a random one is made to give bob a contact entry whose
    // removal can be checked.
    Secret<32> root;
    random_fill(root.mut());
    CaptureStdout();
    check_contact(profile_, "bob", Identity::generate().public_key(), root.view());
    GetCapturedStdout();
    record_all({"hello"});
    // A stray temporary file beside bob's log must also be deleted when bob is removed.
    write_bytes(path() + ".tmp-0123456789abcdef", "left by a writer that died");
    record_all({"x"});
    // The name "bobby" begins with "bob", so its log surviving shows that removal does not delete
    // by name prefix.
    const std::string other = profile_.history_file("bobby");
    History::load(profile_, other).record(Direction::Sent, "keep me");

    CaptureStdout();
    remove_contact(profile_, "bob");
    EXPECT_EQ(GetCapturedStdout(), "removed contact 'bob' and its message history.\n");
    EXPECT_FALSE(test::file_exists(path()));
    EXPECT_FALSE(test::file_exists(path() + ".tmp-0123456789abcdef"));
    EXPECT_EQ(History::load(profile_, other).log().len(), 1u);
}

TEST_F(HistoryFile, AMessageTooLongForARecordIsRefusedAndTheLogStaysAsItWas) {
    record_all({"kept"});
    const std::string before = test::slurp(path());
    History h = History::load(profile_, path());
    // A text of max_history_record bytes is already over the limit. The Failure is thrown before
    // anything is written, and the History in memory still holds one message.
    EXPECT_THROW(h.record(Direction::Sent, std::string(max_history_record, 'x')), Failure);
    EXPECT_EQ(test::slurp(path()), before);
    EXPECT_EQ(h.log().len(), 1u);
}

}  // namespace
}  // namespace hyldrex::demo
