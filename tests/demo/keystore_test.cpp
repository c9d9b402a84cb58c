// The file-backed storage key.
#include "profile/keystore.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing.hpp"

namespace hyldrex::demo {
namespace {

using test::TempDir;

// Truncates any earlier file and writes the bytes as given, so a test can plant a key file of any
// length or content.
void write_plain(const std::string& path, const std::string& text) {
    std::ofstream f{path, std::ios::binary | std::ios::trunc};
    f << text;
}

/// The key the store gives, which must be there.
Secret<32> key_of(KeyLoad&& found) {
    // Throws when the store gave no key, so a test that expected one fails with a message instead
    // of dereferencing an empty key.
    if (!found.key) throw std::runtime_error("the key store gave no key");
    return std::move(*found.key);
}

/// The kind of thing at `path`, links not followed (S_IFREG, S_IFLNK, ...), or 0.
mode_t kind_at(const std::string& path) {
    struct stat st {};
    // `lstat` reports a symbolic link as `S_IFLNK` rather than as its target's kind, so a test can
    // tell that a link was left in place and not replaced; a missing path gives 0.
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// A missing file yields a new 32-byte key stored with mode 0600, and a second store on the same
// path loads exactly those bytes.
TEST(DevFileKeyStore, CreatesAKeyOnceAndReadsItBack) {
    TempDir dir;
    const std::string path = dir.file("key.bin");
    KeyLoad first = DevFileKeyStore{path}.storage_key();
    EXPECT_EQ(first.state, KeyFileState::Created);
    const Secret<32> key = key_of(std::move(first));
    EXPECT_EQ(test::file_mode(path), 0600);
    const std::string stored = test::slurp(path);
    ASSERT_EQ(stored.size(), 32u);
    EXPECT_TRUE(equal_ct(key.view(), as_bytes(stored)));
    // Only `key.bin` remains, so creating the key leaves no temporary or extra file in the
    // directory.
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"key.bin"});

    // A fresh `DevFileKeyStore` is used so the second key comes from the file and not from
    // anything the first object held.
    KeyLoad again = DevFileKeyStore{path}.storage_key();
    EXPECT_EQ(again.state, KeyFileState::Loaded);
    EXPECT_TRUE(equal_ct(key_of(std::move(again)).view(), key.view()));
}

// Each length other than 32 gives `WrongLength` and no key, and the file's bytes and the directory
// are left unchanged.
TEST(DevFileKeyStore, KeyFileOfAnyOtherLengthIsLeftAsItIs) {
    // Far longer than a key, too: only 33 bytes are ever read.
    for (std::size_t len : {0, 1, 31, 33, 1 << 20}) {
        TempDir dir;
        const std::string path = dir.file("key.bin");
        const std::string content(len, 'k');
        write_plain(path, content);
        KeyLoad found = DevFileKeyStore{path}.storage_key();
        EXPECT_EQ(found.state, KeyFileState::WrongLength) << len;
        EXPECT_FALSE(found.key) << len;
        EXPECT_EQ(test::slurp(path), content) << len;
        EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"key.bin"}) << len;
    }
}

// Each case plants something other than a regular file at the key's path; the store must report
// it, give no key, leave the entry of the same kind and create nothing.
TEST(DevFileKeyStore, NothingInTheKeyFilesPlaceIsFollowedReadOrReplaced) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&, const std::string&)> put;
        KeyFileState expected;
        mode_t kind;
    };
    const std::vector<Case> cases = {
        {"link to /dev/zero", [](const TempDir&, const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
         KeyFileState::Symlink, S_IFLNK},
        {"link to a good key file",
         [](const TempDir& d, const std::string& p) {
             // The link target is itself a valid 32-byte key, so this case shows the link is
             // refused even when following it would succeed.
             write_plain(d.file("elsewhere"), std::string(32, 'e'));
             ASSERT_EQ(::symlink(d.file("elsewhere").c_str(), p.c_str()), 0);
         },
         KeyFileState::Symlink, S_IFLNK},
        {"dangling link", [](const TempDir& d, const std::string& p) { ASSERT_EQ(::symlink(d.file("nowhere").c_str(), p.c_str()), 0); },
         KeyFileState::Symlink, S_IFLNK},
        {"directory", [](const TempDir&, const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         KeyFileState::NotRegular, S_IFDIR},
        {"pipe without a writer", [](const TempDir&, const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         KeyFileState::NotRegular, S_IFIFO},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("key.bin");
        c.put(dir, path);
        const auto before = test::list_dir(dir.path());
        KeyLoad found = DevFileKeyStore{path}.storage_key();
        EXPECT_EQ(found.state, c.expected) << c.what;
        EXPECT_FALSE(found.key) << c.what;
        // `kind_at` does not follow links, so a link, directory or pipe must still be in place and
        // not swapped for a regular file.
        EXPECT_EQ(kind_at(path), c.kind) << c.what;
        EXPECT_EQ(test::list_dir(dir.path()), before) << c.what;
        // The dangling link points at `nowhere`; that file must not appear, which shows the store
        // wrote nothing through the link.
        EXPECT_FALSE(test::file_exists(dir.file("nowhere"))) << c.what;
    }
}

/// Runs `check` in a child as the unprivileged user "nobody", with `dir`
/// searchable by it; whether the child's check held.
bool holds_as_nobody(const TempDir& dir, const std::function<bool()>& check) {
    // Mode 0711 lets another user reach `key.bin` by its path without being able to list the
    // directory.
    if (::chmod(dir.path().c_str(), 0711) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The group is dropped before the user because, once the user is no longer root, `setgid`
        // would fail; exit code 2 marks a failed drop, which the parent treats as a failed check.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = -1;
    if (::waitpid(pid, &status, 0) != pid) return false;
    // Only a normal exit with status 0 counts as success; a signal, a failed drop or a failed
    // check all give false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(DevFileKeyStore, KeyFileWithoutReadPermissionIsReportedAndKept) {
    TempDir dir;
    const std::string path = dir.file("key.bin");
    const std::string content(32, 'p');
    write_plain(path, content);
    const auto unreadable = [&] {
        KeyLoad found = DevFileKeyStore{path}.storage_key();
        // The store must name the failure (`Unreadable`, with `EACCES` from the OS) rather than
        // give a key or treat the file as absent.
        return found.state == KeyFileState::Unreadable && found.os_error == EACCES && !found.key;
    };
    // Root reads any file: the store then runs as another user, to whom the
    // owner's mode 0600 file is closed.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        EXPECT_TRUE(holds_as_nobody(dir, unreadable));
    } else {
        // As a non-root owner, mode 0 closes the file even to its owner.
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        EXPECT_TRUE(unreadable());
        // The mode is restored so the content check below can read the file.
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }
    EXPECT_EQ(test::slurp(path), content);
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"key.bin"});
}

TEST(DevFileKeyStore, KeyFileOpenToOthersThatCannotBeNarrowedIsReportedAsExposed) {
    // Only root can create a file that another user can read but cannot chmod.
    if (::geteuid() != 0) GTEST_SKIP() << "needs a file of another user: run as root";
    TempDir dir;
    const std::string path = dir.file("key.bin");
    const std::string content = "0123456789abcdef0123456789abcdef";
    write_plain(path, content);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // Another user reads root's key but may not change its mode.
    EXPECT_TRUE(holds_as_nobody(dir, [&] {
        KeyLoad found = DevFileKeyStore{path}.storage_key();
        // `EPERM` comes from the failed attempt to narrow a file the user does not own; the key is
        // still given, and its state is `Exposed`.
        return found.state == KeyFileState::Exposed && found.os_error == EPERM && found.key &&
               equal_ct(found.key->view(), as_bytes(content));
    }));
    // Seen from root afterwards, the mode is still 0644, so the failed narrowing changed nothing.
    EXPECT_EQ(test::file_mode(path), 0644);
}

TEST(DevFileKeyStore, KeyFileOpenToOthersIsNarrowedAndStillUsed) {
    const std::string content = "0123456789abcdef0123456789abcdef";
    // Every mode here has group or other bits set; each must become 0600 while the key stays
    // usable and the bytes unchanged.
    for (mode_t mode : {0644, 0640, 0604, 0666, 0660, 0620, 0602}) {
        TempDir dir;
        const std::string path = dir.file("key.bin");
        write_plain(path, content);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        KeyLoad found = DevFileKeyStore{path}.storage_key();
        EXPECT_EQ(found.state, KeyFileState::Narrowed) << std::oct << mode;
        ASSERT_TRUE(found.key);
        EXPECT_TRUE(equal_ct(found.key->view(), as_bytes(content)));
        EXPECT_EQ(test::file_mode(path), 0600) << std::oct << mode;
        EXPECT_EQ(test::slurp(path), content);
    }
    // Stricter than 0600 is left alone.
    TempDir dir;
    const std::string path = dir.file("key.bin");
    write_plain(path, content);
    // Mode 0400 has no group or other bits, so it counts as `Loaded` and is not raised to 0600.
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    EXPECT_EQ(DevFileKeyStore{path}.storage_key().state, KeyFileState::Loaded);
    EXPECT_EQ(test::file_mode(path), 0400);
}

}  // namespace
}  // namespace hyldrex::demo
