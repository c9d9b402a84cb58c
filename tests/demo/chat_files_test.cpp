// Files of the browser server on disk: the names uploads are announced
// under, the names downloads are saved as, the uploads' life from written to
// removed, and which received files are served.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "gui/chat_files.hpp"
#include "in_temp_dir.hpp"
#include "profile/durable_file.hpp"
#include "testing.hpp"

namespace hyldrex::demo {
namespace {

namespace fs = std::filesystem;
using test::InTempDir;

// Reads until end of file or error and returns what was read.
std::string read_fd(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// upload_name percent-decodes, keeps the part after the last "/" or "\", and drops control
// characters. A name that ends up empty or ".." becomes "file", and a bad escape or invalid UTF-8
// gives nullopt.
TEST(UploadName, IsTheDecodedLastComponentWithoutControlsAndRefusesWhatDoesNotDecode) {
    const struct {
        std::string raw;
        std::optional<std::string> name;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"a%20b%C3%A9.txt", "a bé.txt"},
        {"dir%2Ffile.txt", "file.txt"},
        {"..%2F..%2Fetc%2Fpasswd", "passwd"},
        {"C%3A%5CUsers%5Cx.doc", "x.doc"},
        {"a%0Ab%1Bc%7F", "abc"},
        {"%C2%85nel%C2%A0kept", "nel\xC2\xA0kept"},  // the C1 control goes, the no-break space stays
        {"%2E%2E", "file"},
        {"dir%2F", "file"},
        {"", "file"},
        {"%zz", std::nullopt},
        {"ab%4", std::nullopt},
        {"%FF%FE", std::nullopt},  // not UTF-8
    };
    // Shows each raw form next to any mismatch.
    for (const auto& c : cases) EXPECT_EQ(upload_name(c.raw), c.name) << c.raw;

    // Longer than a file name may be: cut at a character boundary.
    std::string many;
    // 200 escapes decode to 200 two-byte "é", 400 bytes in all.
    for (int i = 0; i < 200; ++i) many += "%C3%A9";
    const std::optional<std::string> cut = upload_name(many);
    ASSERT_TRUE(cut);
    // Cut to 254 bytes, which is 127 whole "é", so no character is split.
    EXPECT_EQ(cut->size(), 254u);
    std::string want;
    for (int i = 0; i < 127; ++i) want += "é";
    EXPECT_EQ(*cut, want);
}

// The plain filename replaces quotes, CR, LF, ";" and each byte of non-ASCII with "_". filename*
// percent-encodes the exact bytes, and an empty name shows as "file".
TEST(AttachmentDisposition, GivesAPlainAsciiNameAndTheExactOnePercentEncoded) {
    const struct {
        std::string name, header;
    } cases[] = {
        {"a b.txt", "attachment; filename=\"a b.txt\"; filename*=UTF-8''a%20b.txt"},
        {"x\"y\r\n;z", "attachment; filename=\"x_y___z\"; filename*=UTF-8''x%22y%0D%0A%3Bz"},
        {"é", "attachment; filename=\"__\"; filename*=UTF-8''%C3%A9"},
        {"", "attachment; filename=\"file\"; filename*=UTF-8''"},
    };
    for (const auto& c : cases) EXPECT_EQ(attachment_disposition(c.name), c.header) << c.name;
}

// An id is exactly 32 lowercase hex digits. Two fresh ids differ.
TEST(FileIds, AreFresh32HexDigitsAndNothingElseIsOne) {
    const std::string a = random_file_id(), b = random_file_id();
    EXPECT_TRUE(is_file_id(a));
    EXPECT_NE(a, b);
    // Rejected: empty, 31 or 33 digits, uppercase, and a path.
    for (const std::string bad : {"", "0123456789abcdef0123456789abcde", "0123456789ABCDEF0123456789ABCDEF",
                                  "0123456789abcdef0123456789abcdef0", "../../../../../../../../etc/passwd"})
        EXPECT_FALSE(is_file_id(bad)) << bad;
}

class UploadsInDir : public InTempDir {};

// An upload's file has mode 0600. It can be claimed only once completed and only once, and a
// cancel during the send leaves removal to finish().
TEST_F(UploadsInDir, AnUploadIsPrivateClaimedOnceAndRemovedWhenSent) {
    Uploads uploads{profile_};
    Uploads::Started s = uploads.begin("a.txt", 5);
    ASSERT_FALSE(s.error);
    // The file sits in the working directory, named by prefix, id and ".bin".
    const std::string path = "hyldrex-default-upload-" + s.id + ".bin";
    EXPECT_EQ(test::file_mode(path), 0600);
    ASSERT_FALSE(write_all(s.file.fd(), as_bytes(std::string_view{"hello"})));
    // Replacing the DurableFile drops the written handle before the upload is marked complete.
    s.file = DurableFile{};

    std::string why;
    EXPECT_FALSE(uploads.claim(s.id, why));
    EXPECT_EQ(why, "the upload is not complete");
    uploads.complete(s.id);
    const auto claimed = uploads.claim(s.id, why);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->name, "a.txt");
    EXPECT_EQ(claimed->size, 5u);
    EXPECT_EQ(test::slurp(claimed->path), "hello");
    // A second claim is refused while the first send holds it.
    EXPECT_FALSE(uploads.claim(s.id, why));
    EXPECT_EQ(why, "already being sent");

    // Cancelled while it is sent: the sender sees it and finishes it.
    EXPECT_FALSE(uploads.cancelled(s.id));
    // Cancelling a claimed upload only marks it, and the file stays. The sender checks cancelled()
    // and calls finish().
    EXPECT_TRUE(uploads.cancel(s.id));
    EXPECT_TRUE(uploads.cancelled(s.id));
    // finish() removes the file and forgets the id, so later claims say "no such upload" and
    // cancel returns false.
    uploads.finish(s.id);
    EXPECT_FALSE(test::file_exists(path));
    EXPECT_FALSE(uploads.claim(s.id, why));
    EXPECT_EQ(why, "no such upload");
    EXPECT_FALSE(uploads.cancel(s.id));
}

// An upload that is complete but unclaimed is removed by cancel() at once, and a later claim is
// refused as "cancelled".
TEST_F(UploadsInDir, CancelledBeforeSendingItGoesAtOnceAndItsClaimSaysSo) {
    Uploads uploads{profile_};
    Uploads::Started s = uploads.begin("a", 0);
    s.file = DurableFile{};
    uploads.complete(s.id);
    EXPECT_TRUE(uploads.cancel(s.id));
    EXPECT_FALSE(test::file_exists("hyldrex-default-upload-" + s.id + ".bin"));
    std::string why;
    EXPECT_FALSE(uploads.claim(s.id, why));
    EXPECT_EQ(why, "cancelled");
}

// Construction removes only files with this profile's prefix, a 32-digit id and ".bin". abandon()
// and destruction remove the uploads made since.
TEST_F(UploadsInDir, AbandonedAndLeftOverUploadsAreRemovedAndNothingElse) {
    const std::string stale = "hyldrex-default-upload-" + std::string(32, 'a') + ".bin";
    // Not removed: a non-id name, another profile's prefix, and a ".txt" extension.
    const std::vector<std::string> kept = {"hyldrex-default-upload-notes.bin", "hyldrex-other-upload-" + std::string(32, 'b') + ".bin",
                                           "hyldrex-default-upload-" + std::string(32, 'c') + ".txt"};
    for (const auto& f : kept) std::ofstream(f) << "x";
    std::ofstream(stale) << "x";
    std::string sending_path;
    {
        Uploads uploads{profile_};
        // The stale id-named file went when the Uploads was constructed.
        EXPECT_FALSE(test::file_exists(stale));
        for (const auto& f : kept) EXPECT_TRUE(test::file_exists(f)) << f;

        Uploads::Started a = uploads.begin("a", 3);
        a.file = DurableFile{};
        // abandon() removes an upload that was never completed.
        uploads.abandon(a.id);
        EXPECT_FALSE(test::file_exists("hyldrex-default-upload-" + a.id + ".bin"));

        // One still in use when the server ends goes with it.
        Uploads::Started b = uploads.begin("b", 0);
        b.file = DurableFile{};
        sending_path = "hyldrex-default-upload-" + b.id + ".bin";
        EXPECT_TRUE(test::file_exists(sending_path));
    }
    // Leaving the block destroyed uploads, which removed the file still in use.
    EXPECT_FALSE(test::file_exists(sending_path));
}

class DownloadsInDir : public InTempDir {};

// Downloads creates its folder with mode 0700 and accepts an existing one. A plain file or a
// symlink gives an error naming the path, and so does a missing parent.
TEST_F(DownloadsInDir, TheFolderIsMadePrivateAndOneThatIsNoFolderIsRefused) {
    Downloads made{"dl"};
    EXPECT_EQ(made.error(), "");
    EXPECT_EQ(test::file_mode("dl"), 0700);
    Downloads again{"dl"};
    EXPECT_EQ(again.error(), "");

    std::ofstream("plain") << "x";
    EXPECT_EQ(Downloads{"plain"}.error(), "'plain' exists and is not a directory");
    fs::create_directory("real");
    fs::create_symlink("real", "link");
    EXPECT_EQ(Downloads{"link"}.error(), "'link' exists and is not a directory");
    EXPECT_NE(Downloads{"missing/dl"}.error(), "");
}

// Only files registered with add() can be opened by the id it returns, and only while the file on
// disk is still the one that was added.
TEST_F(DownloadsInDir, OnlyAddedFilesAreOpenedAndOnlyWhileTheyAreTheFileThatWasSaved) {
    Downloads dl{"dl"};
    const auto save = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
    save("dl/a.bin", "first bytes");
    save("dl/b.bin", "other bytes");
    save("dl/c.bin", "third bytes");
    const std::optional<std::string> a = dl.add("dl/a.bin", "a name");
    const std::optional<std::string> b = dl.add("dl/b.bin", "b");
    const std::optional<std::string> c = dl.add("dl/c.bin", "c");
    ASSERT_TRUE(a && b && c);
    // add() gives no id for a file that does not exist.
    EXPECT_FALSE(dl.add("dl/none.bin", "x"));

    std::optional<Downloads::Open> opened = dl.open(*a);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->name, "a name");
    EXPECT_EQ(opened->size, 11u);
    EXPECT_EQ(read_fd(opened->file.fd()), "first bytes");

    EXPECT_FALSE(dl.open(random_file_id()));
    // A path is not an id, so open() does not treat it as a file name.
    EXPECT_FALSE(dl.open("dl/a.bin"));

    // Replaced by another file, changed in place, or made a link: not served.
    save("dl/new.bin", "other bytes");
    // Replacing b.bin by rename puts a different file under the same path.
    fs::rename("dl/new.bin", "dl/b.bin");
    EXPECT_FALSE(dl.open(*b));
    {
        std::ofstream f("dl/c.bin", std::ios::in | std::ios::out);
        // "THIRD" overwrites the first 5 bytes, so the size stays 11.
        f << "THIRD";
    }
    // Sets the modification time to one second past the epoch and leaves the access time as it is.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
    ::utimensat(AT_FDCWD, "dl/c.bin", times, 0);
    EXPECT_FALSE(dl.open(*c));
    fs::rename("dl/a.bin", "dl/a-moved.bin");
    // a.bin becomes a symlink to the moved original, so its content is still reachable but it is
    // not served.
    fs::create_symlink("a-moved.bin", "dl/a.bin");
    EXPECT_FALSE(dl.open(*a));
}

}  // namespace
}  // namespace hyldrex::demo
