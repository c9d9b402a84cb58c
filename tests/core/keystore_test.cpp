// Private file writes and the file-backed storage key.
#include <hyldrex/keystore.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "testing.hpp"

namespace hyldrex {
namespace {

using test::TempDir;

void write_plain(const std::string& path, const std::string& text) {
    std::ofstream f{path, std::ios::binary | std::ios::trunc};
    f << text;
}

TEST(WritePrivate, ReplacesContentWithMode0600AndLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir.file("f.bin");
    write_plain(path, "old content that is longer");
    ::chmod(path.c_str(), 0644);
    const mode_t old_mask = ::umask(0);
    const bool ok = write_private(path, as_bytes("new"));
    ::umask(old_mask);
    ASSERT_TRUE(ok);
    EXPECT_EQ(test::slurp(path), "new");
    EXPECT_EQ(test::file_mode(path), 0600);
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"f.bin"});
}

TEST(WritePrivate, FailureLeavesTheOldFileWhole) {
    TempDir dir;
    // A directory in the way of the rename: the write fails, nothing else changes.
    const std::string path = dir.file("taken");
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    write_plain(dir.file("taken/inner"), "keep");
    EXPECT_FALSE(write_private(path, as_bytes("data")));
    EXPECT_EQ(test::slurp(dir.file("taken/inner")), "keep");
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_FALSE(write_private(dir.file("missing/dir/f"), as_bytes("x")));
}

TEST(DevFileKeyStore, KeepsA32ByteKeyAndReplacesAnyOtherLength) {
    TempDir dir;
    const std::string path = dir.file("key.bin");
    Secret<32> first = DevFileKeyStore{path}.storage_key();
    EXPECT_EQ(test::file_mode(path), 0600);
    EXPECT_EQ(test::slurp(path).size(), 32u);
    Secret<32> again = DevFileKeyStore{path}.storage_key();
    EXPECT_TRUE(equal_ct(first.view(), again.view()));

    for (std::size_t len : {0, 31, 33}) {
        write_plain(path, std::string(len, 'x'));
        Secret<32> fresh = DevFileKeyStore{path}.storage_key();
        EXPECT_FALSE(equal_ct(fresh.view(), first.view())) << len;
        const std::string stored = test::slurp(path);
        ASSERT_EQ(stored.size(), 32u) << len;
        EXPECT_TRUE(equal_ct(fresh.view(), as_bytes(stored)));
    }
}

}  // namespace
}  // namespace hyldrex
