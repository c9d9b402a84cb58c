// Durable private files: what lands on disk, with which mode, and what a
// failure or a prepared symbolic link leaves behind.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "profile/durable_file.hpp"
#include "testing.hpp"

namespace hyldrex::demo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

/// Names in `dir` other than the expected ones (a left-over temporary file shows here).
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DurableFile, ReplacesTheFileWithMode0600AndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = fs::path(dir.path()) / "data.bin";
    {
        std::ofstream(target) << "old contents";
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    }
    ASSERT_FALSE(replace_durably(target.string(), bytes("new")));
    EXPECT_EQ(slurp(target), "new");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(fs::path(dir.path())), std::vector<std::string>{"data.bin"});
}

TEST(DurableFile, ASymbolicLinkAtTheTargetIsReplacedNotWrittenThrough) {
    TempDir dir;
    const fs::path victim = fs::path(dir.path()) / "victim";
    std::ofstream(victim) << "keep me";
    const fs::path target = fs::path(dir.path()) / "store.bin";
    fs::create_symlink(victim, target);
    ASSERT_FALSE(replace_durably(target.string(), bytes("fresh")));
    EXPECT_EQ(slurp(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(slurp(target), "fresh");
}

TEST(DurableFile, AFailureReportsErrnoAndLeavesTheOldFileWhole) {
    TempDir dir;
    // No such directory: the temporary file cannot be created.
    const std::error_code missing = replace_durably((fs::path(dir.path()) / "nowhere" / "f").string(), bytes("x"));
    EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
    // A directory in the target's place: the rename fails, the directory and
    // its contents stay, and the temporary file is removed.
    const fs::path target = fs::path(dir.path()) / "taken";
    fs::create_directory(target);
    std::ofstream(target / "inside") << "still here";
    const std::error_code taken = replace_durably(target.string(), bytes("x"));
    EXPECT_TRUE(taken);
    EXPECT_EQ(slurp(target / "inside"), "still here");
    EXPECT_EQ(names_in(fs::path(dir.path())), std::vector<std::string>{"taken"});
}

TEST(DurableFile, CreateKeepsTheNewFileOpenForAppending) {
    TempDir dir;
    const fs::path target = fs::path(dir.path()) / "journal";
    DurableResult made = create_durably(target.string(), bytes("head;"));
    ASSERT_TRUE(made) << made.error.message();
    ASSERT_GE(made.file.fd(), 0);
    ASSERT_FALSE(write_all(made.file.fd(), bytes("tail")));
    EXPECT_EQ(slurp(target), "head;tail");
}

TEST(DurableFile, CreateNewNeverReplacesWhatIsThere) {
    TempDir dir;
    const fs::path target = fs::path(dir.path()) / "key";
    ASSERT_FALSE(create_new_durably(target.string(), bytes("first")));
    EXPECT_EQ(slurp(target), "first");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Something in its place, even a dangling link, stays, and no temporary file is left.
    EXPECT_EQ(create_new_durably(target.string(), bytes("second")), std::errc::file_exists);
    EXPECT_EQ(slurp(target), "first");
    const fs::path link = fs::path(dir.path()) / "link";
    fs::create_symlink(fs::path(dir.path()) / "nothing", link);
    EXPECT_EQ(create_new_durably(link.string(), bytes("x")), std::errc::file_exists);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(names_in(fs::path(dir.path())), (std::vector<std::string>{"key", "link"}));
}

}  // namespace
}  // namespace hyldrex::demo
