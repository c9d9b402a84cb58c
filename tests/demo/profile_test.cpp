// Profile routines in process: names, fingerprints, the key file, the sealed
// identity, contact book, invite and history files, and their profile lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <hyldrex/crypto.hpp>

#include "base/failure.hpp"
#include "profile/history.hpp"
#include "profile/profile.hpp"
#include "terminal/contacts_cmd.hpp"
#include "session/session_setup.hpp"
#include "in_temp_dir.hpp"
#include "testing.hpp"

namespace hyldrex::demo {
namespace {

using test::InTempDir;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Truncates any earlier file and writes the bytes as given, to plant files or put back altered
// ones.
void write_plain(const std::string& path, const std::string& text) {
    std::ofstream f{path, std::ios::binary | std::ios::trunc};
    f << text;
}

/// Flips one bit in the middle of a file, as a bad disk or a meddler might.
void flip_bit(const std::string& path) {
    std::string bytes = test::slurp(path);
    ASSERT_FALSE(bytes.empty());
    // Flips one bit of byte size/2, e.g. byte 50 of a 100-byte file; for a sealed file that
    // changes its ciphertext so it no longer opens.
    bytes[bytes.size() / 2] ^= 0x10;
    write_plain(path, bytes);
}

/// The names in the working directory that `name` was set aside as.
std::vector<std::string> set_aside_as(const std::string& name) {
    std::vector<std::string> out;
    // Set-aside copies sit next to the original as `<name>.unreadable-<suffix>`, so a prefix match
    // on the working directory finds all of them.
    for (const auto& entry : test::list_dir("."))
        if (entry.starts_with(name + ".unreadable-")) out.push_back(entry);
    return out;
}

/// The warning `set_aside` gives, as a pattern.
std::regex aside_warning(const std::string& what, const std::string& name, const std::string& why) {
    // The pattern requires `kept as <name>.unreadable-` followed by digits, optionally `-` and
    // more digits, then a newline; `what`, `name` and `why` are inserted unescaped, so their dots
    // match any character.
    return std::regex{"warning: " + what + " " + name + " " + why + "; kept as " + name +
                      R"(\.unreadable-\d+(-\d+)?\n)"};
}

/// The texts of a log in order.
std::vector<std::string> texts_of(const MessageLog& log) {
    std::vector<std::string> out;
    for (const Message& m : log.messages()) out.push_back(m.text);
    return out;
}

TEST(Fingerprint, FourGroupsOfFourHexDigits) {
    std::array<uint8_t, 32> key{};
    const uint8_t head[] = {0x00, 0x0a, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x99};
    std::copy(std::begin(head), std::end(head), key.begin());
    // Only the first eight bytes show, as four space-separated groups of four lower-case hex
    // digits; the ninth byte written does not appear.
    EXPECT_EQ(fingerprint(key), "000a ff10 2030 4050");
    const uint8_t other[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    std::copy(std::begin(other), std::end(other), key.begin());
    EXPECT_EQ(key_fingerprint(key), "0123 4567 89ab cdef");
    // `hex` keeps leading zeros, two digits per byte, so three bytes give six digits.
    EXPECT_EQ(hex(std::span<const uint8_t>(head, 3)), "000aff");
}

TEST_F(InTempDir, ProfileNameComesFromTheEnvironment) {
    // With `HYLDREX_PROFILE` unset, the name is `default`.
    EXPECT_EQ(profile(), "default");
    // A profile with no folder gives a bare file name, which resolves against the working
    // directory.
    EXPECT_EQ(Profile::open()->data_file("contacts"), "hyldrex-default-contacts.bin");
    ::setenv("HYLDREX_PROFILE", "alice", 1);
    const auto alice = Profile::open();
    EXPECT_EQ(alice->name(), "alice");
    EXPECT_EQ(alice->data_file("devkey"), "hyldrex-alice-devkey.bin");
    // Characters such as the space and `!` in a contact name become `_` in the history file name.
    EXPECT_EQ(alice->history_file("bob smith!"), "hyldrex-alice-history-bob_smith_.bin");
    // A profile in another folder names its files there.
    EXPECT_EQ(Profile("bob", "/some/dir").data_file("contacts"), "/some/dir/hyldrex-bob-contacts.bin");
    ::setenv("HYLDREX_PROFILE", "\xff\xfe", 1);
    // A value like this one is not taken as a profile name; the name falls back to `default`.
    EXPECT_EQ(profile(), "default");
}

TEST_F(InTempDir, InviteSecretsKeepTheirOrderInLengthPrefixedRecords) {
    // A profile with no invites file yields an empty list rather than an error.
    EXPECT_TRUE(load_invite_secrets(profile_).empty());
    save_invite_secret(profile_, Bytes{1, 2, 3});
    save_invite_secret(profile_, Bytes{4, 5, 6, 7, 8});
    auto secrets = load_invite_secrets(profile_);
    ASSERT_EQ(secrets.size(), 2u);
    EXPECT_EQ(secrets[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(secrets[1], (Bytes{4, 5, 6, 7, 8}));
    const std::string file = test::slurp(profile_.data_file("invites"));
    // The file is one sealed blob: a nonce, then each record as a 4-byte length and its bytes,
    // then one tag; here that is 4+3 and 4+5, so 16 plaintext bytes in total.
    EXPECT_EQ(file.size(), nonce_size + 4 + 3 + 4 + 5 + tag_size);
    EXPECT_EQ(test::file_mode(profile_.data_file("invites")), 0600);
}

TEST_F(InTempDir, InviteFileThatDoesNotOpenIsSetAsideAndANewOneStarted) {
    save_invite_secret(profile_, Bytes{1, 2, 3});
    const std::string name = profile_.data_file("invites");
    flip_bit(name);
    const std::string damaged = test::slurp(name);
    CaptureStderr();
    // A file that does not open is not an error for the caller: the list is empty and a warning
    // goes to stderr.
    EXPECT_TRUE(load_invite_secrets(profile_).empty());
    EXPECT_TRUE(std::regex_match(GetCapturedStderr(), aside_warning("invite secrets", name,
                                                                   "does not open with this profile's key")));
    const auto aside = set_aside_as(name);
    ASSERT_EQ(aside.size(), 1u);
    // The set-aside copy holds the damaged bytes exactly, so nothing is lost by starting over.
    EXPECT_EQ(test::slurp(aside[0]), damaged);

    // The next save starts a new file holding only the new secret.
    save_invite_secret(profile_, Bytes{9});
    auto secrets = load_invite_secrets(profile_);
    ASSERT_EQ(secrets.size(), 1u);
    EXPECT_EQ(secrets[0], Bytes{9});
    // Writing the new invites file leaves the set-aside copy untouched.
    EXPECT_EQ(test::slurp(aside[0]), damaged);
}

TEST_F(InTempDir, InviteSecretsSavedFromManyThreadsAreAllKept) {
    // Each save is a read-modify-write of one file: without the profile lock
    // and the read inside it, concurrent saves drop each other's secrets.
    constexpr int threads = 4, each = 25;
    std::vector<std::thread> savers;
    for (int t = 0; t < threads; ++t)
        savers.emplace_back([this, t] {
            // Each secret's two bytes are the thread index and that thread's count, so the checks
            // below can tell which saves survived and in what order.
            for (int i = 0; i < each; ++i) save_invite_secret(profile_, Bytes{static_cast<uint8_t>(t), static_cast<uint8_t>(i)});
        });
    for (auto& th : savers) th.join();
    auto secrets = load_invite_secrets(profile_);
    // 4 threads × 25 saves = 100 secrets; any lost update would leave fewer.
    ASSERT_EQ(secrets.size(), static_cast<std::size_t>(threads * each));
    // Every thread's secrets are there, each in the order it saved them.
    std::vector<int> next(threads, 0);
    for (const Bytes& b : secrets) {
        ASSERT_EQ(b.size(), 2u);
        ASSERT_LT(b[0], threads);
        // `next[b[0]]` counts up per thread, so each thread's secrets must appear in the order it
        // saved them, e.g. thread 2's entries must read 0, 1, 2, ….
        EXPECT_EQ(b[1], next[b[0]]++);
    }
}

TEST_F(InTempDir, TruncatedLastInviteRecordIsDropped) {
    // Two records, the second claiming more bytes than remain; sealed in the
    // old form (all-zero nonce, no prefix), which still opens.
    Bytes plain = {0, 0, 0, 1, 0xaa, 0, 0, 0, 9, 0xbb};
    write_profile_file(profile_.data_file("invites"),
                       seal(profile_.storage_key(), zero_nonce, as_bytes("hyldrex/invites-at-rest/v1"), plain));
    auto secrets = load_invite_secrets(profile_);
    ASSERT_EQ(secrets.size(), 1u);
    // The complete first record is kept, and the truncated one is dropped rather than failing the
    // whole file.
    EXPECT_EQ(secrets[0], Bytes{0xaa});
}

TEST_F(InTempDir, IdentityIsCreatedOnceAndReopened) {
    Identity a = load_or_create_identity(profile_);
    Identity b = load_or_create_identity(profile_);
    EXPECT_EQ(a.public_key(), b.public_key());
    // A sealed identity file has the fixed size `identity_at_rest_size`.
    EXPECT_EQ(test::slurp(profile_.data_file("identity")).size(), identity_at_rest_size);
    Identity other = Identity::generate();
    save_identity(profile_, other);
    // `save_identity` replaces the stored identity, and later loads return the saved one instead
    // of creating another.
    EXPECT_EQ(load_or_create_identity(profile_).public_key(), other.public_key());
}


// ---------------------------------------------------------------------------
// The key file

TEST_F(InTempDir, KeyFileThatCannotBeReadStopsWithAnErrorAndNothingIsWritten) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> put;
        std::string error;
    };
    const std::string name = profile_.data_file("devkey");
    const std::vector<Case> cases = {
        {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
         "cannot read the key file " + name + ": it is a symbolic link"},
        {"link to a key file",
         [](const std::string& p) {
             write_plain("elsewhere", std::string(32, 'k'));
             ASSERT_EQ(::symlink("elsewhere", p.c_str()), 0);
         },
         "cannot read the key file " + name + ": it is a symbolic link"},
        {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         "cannot read the key file " + name + ": it is not a regular file"},
        {"pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "cannot read the key file " + name + ": it is not a regular file"},
    };
    for (const Case& c : cases) {
        // `remove_all` clears whatever the previous case left, since a directory needs more than a
        // plain remove.
        std::filesystem::remove_all(name);
        c.put(name);
        // Only the lock file may appear; the key file's place is as it was.
        std::vector<std::string> expected = test::list_dir(".");
        // `load_storage_key` may take the profile lock, which creates the lock file; it is the
        // only new entry allowed, and the list is sorted because `list_dir` results are compared
        // in sorted order.
        if (!test::file_exists(profile_.data_file("lock"))) expected.push_back(profile_.data_file("lock"));
        std::sort(expected.begin(), expected.end());
        try {
            // Each case must throw a `Failure` with the reason; returning a key at all is a test
            // failure.
            load_storage_key(profile_, name);
            ADD_FAILURE() << c.what << ": a key was given";
        } catch (const Failure& e) {
            EXPECT_EQ(e.what(), c.error) << c.what;
        }
        EXPECT_EQ(test::list_dir("."), expected) << c.what;
        // Unlike a file of the wrong length, an entry that cannot be read is never set aside.
        EXPECT_TRUE(set_aside_as(name).empty()) << c.what;
    }
    // The link target is neither read into a key nor overwritten.
    EXPECT_EQ(test::slurp("elsewhere"), std::string(32, 'k'));
}

TEST_F(InTempDir, KeyFileOfWrongLengthIsSetAsideWithAWarningAndReplaced) {
    const std::string name = profile_.data_file("devkey");
    std::vector<std::string> kept;
    // Set aside several times within moments: no earlier copy is overwritten.
    for (std::size_t len : {0, 31, 33, 4096}) {
        // The fill character depends on the length (`'a' + len % 26`), e.g. 31 gives `'f'` and
        // 4096 gives `'o'`, so each set-aside copy can be matched to the file it came from.
        const std::string old(len, static_cast<char>('a' + len % 26));
        write_plain(name, old);
        CaptureStderr();
        // A file of the wrong length does not stop the load: it is set aside and a new key is
        // written and returned.
        const Secret<32> key = load_storage_key(profile_, name);
        EXPECT_TRUE(std::regex_match(GetCapturedStderr(),
                                     aside_warning("key file", name, "does not hold a 32-byte key")))
            << len;
        const std::string stored = test::slurp(name);
        ASSERT_EQ(stored.size(), 32u) << len;
        EXPECT_TRUE(equal_ct(key.view(), as_bytes(stored)));
        EXPECT_EQ(test::file_mode(name), 0600);
        kept.push_back(old);
        std::vector<std::string> found;
        for (const auto& aside : set_aside_as(name)) found.push_back(test::slurp(aside));
        std::sort(found.begin(), found.end());
        std::vector<std::string> expected = kept;
        std::sort(expected.begin(), expected.end());
        // The contents of all set-aside files must equal all old files so far, so no later copy
        // overwrote an earlier one even within the same moment.
        EXPECT_EQ(found, expected) << len;
    }
}

TEST_F(InTempDir, KeyFileOpenToOthersIsNarrowedWithAWarning) {
    const std::string name = profile_.data_file("devkey");
    const Secret<32> created = load_storage_key(profile_, name);
    ASSERT_EQ(::chmod(name.c_str(), 0644), 0);
    CaptureStderr();
    const Secret<32> again = load_storage_key(profile_, name);
    // A key file open to others is narrowed to 0600, and one warning names the file.
    EXPECT_EQ(GetCapturedStderr(),
              "warning: the key file " + name + " was open to other users; its mode is now 0600\n");
    EXPECT_TRUE(equal_ct(again.view(), created.view()));
    EXPECT_EQ(test::file_mode(name), 0600);

    CaptureStderr();
    load_storage_key(profile_, name);
    // Once the mode is 0600, a later load gives no warning.
    EXPECT_EQ(GetCapturedStderr(), "");
}

// ---------------------------------------------------------------------------
// Sealed files that do not open or cannot be read

TEST_F(InTempDir, IdentityThatDoesNotOpenIsSetAsideBeforeANewOneIsSaved) {
    const std::string name = profile_.data_file("identity");
    const IdentityPublic first = load_or_create_identity(profile_).public_key();
    flip_bit(name);
    const std::string damaged = test::slurp(name);

    CaptureStderr();
    const IdentityPublic second = load_or_create_identity(profile_).public_key();
    // A damaged identity is set aside with a warning and replaced by a new identity, so the public
    // key changes.
    EXPECT_TRUE(std::regex_match(GetCapturedStderr(),
                                 aside_warning("identity", name, "does not open with this profile's key")));
    EXPECT_NE(second, first);
    const auto aside = set_aside_as(name);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::slurp(aside[0]), damaged);
    // The new identity is the profile's from now on.
    EXPECT_EQ(load_or_create_identity(profile_).public_key(), second);
}

TEST_F(InTempDir, IdentityFileThatCannotBeReadStopsTheCommand) {
    const std::string name = profile_.data_file("identity");
    for (bool as_link : {false, true}) {
        // The previous case's link or directory is removed first, because `symlink` and `mkdir`
        // fail on an existing entry.
        std::filesystem::remove_all(name);
        if (as_link)
            ASSERT_EQ(::symlink("/dev/zero", name.c_str()), 0);
        else
            ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
        try {
            load_or_create_identity(profile_);
            ADD_FAILURE() << "an identity was given; link: " << as_link;
        } catch (const Failure& e) {
            // Here a link, even one pointing at a device, is reported as not a regular file, and
            // the command stops instead of making a new identity.
            EXPECT_EQ(std::string(e.what()), "cannot read " + name + ": it is not a regular file");
        }
        EXPECT_TRUE(std::filesystem::is_symlink(name) == as_link);
        EXPECT_TRUE(std::filesystem::is_directory(name) == !as_link);
        // An identity that cannot be read is left in place and not set aside, unlike one that does
        // not open.
        EXPECT_TRUE(set_aside_as(name).empty());
    }
}

TEST_F(InTempDir, ContactBookThatDoesNotOpenIsSetAsideAndNoPeerIsGreetedAsNew) {
    const IdentityPublic bob = Identity::generate().public_key();
    const IdentityPublic impostor = Identity::generate().public_key();
    Secret<32> root;
    random_fill(root.mut());
    const std::string name = profile_.data_file("contacts");
    CaptureStdout();
    // The first sight of `bob` pins his key; the greeting on stdout is captured and discarded.
    check_contact(profile_, "bob", bob, root.view());
    GetCapturedStdout();
    flip_bit(name);
    const std::string damaged = test::slurp(name);

    // The impostor meets a book that no longer opens: no greeting as a new
    // contact, no pin, and the damaged book is kept.
    CaptureStdout();
    CaptureStderr();
    try {
        check_contact(profile_, "bob", impostor, root.view());
        // Reaching this line means `check_contact` returned normally, treating an unopened book as
        // empty, which would greet the impostor as new.
        ADD_FAILURE() << "the contact check went on without the book";
    } catch (const Failure& e) {
        EXPECT_EQ(std::string(e.what()),
                  "the contact book does not open, so nothing was pinned or changed; the next command starts a new "
                  "book");
    }
    EXPECT_TRUE(std::regex_match(GetCapturedStderr(),
                                 aside_warning("contact book", name, "does not open with this profile's key")));
    // Nothing was printed, so no new-contact greeting was given.
    EXPECT_EQ(GetCapturedStdout(), "");
    // The damaged book was moved aside, and no new book was written in its place during the failed
    // check.
    EXPECT_FALSE(test::file_exists(name));
    const auto aside = set_aside_as(name);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::slurp(aside[0]), damaged);

    // Listing a damaged book sets it aside as well and lists nothing.
    CaptureStdout();
    // This check starts a new book with `bob` pinned, so there is again a book to damage.
    check_contact(profile_, "bob", bob, root.view());
    GetCapturedStdout();
    flip_bit(name);
    CaptureStderr();
    // Listing a damaged book gives an empty book and a warning instead of an error.
    EXPECT_TRUE(load_contacts(profile_).is_empty());
    EXPECT_TRUE(std::regex_match(GetCapturedStderr(),
                                 aside_warning("contact book", name, "does not open with this profile's key")));
    // There are two separate copies, so the second set-aside did not overwrite the first.
    EXPECT_EQ(set_aside_as(name).size(), 2u);
}

// ---------------------------------------------------------------------------
// Two writers of one profile

TEST_F(InTempDir, TwoWritersOfOneLogLoseNoMessage) {
    // Two Profile objects of one profile, each with its own log of one file:
    // what two processes of the profile hold. Only the lock file keeps them apart.
    const std::string path = profile_.history_file("bob");
    constexpr int each = 60;
    auto writer = [&](std::string tag) {
        // Each thread builds its own `Profile`, so nothing held in memory is shared between the
        // two writers.
        Profile own{"default"};
        History h = History::load(own, path);
        // Each `record` must reach the file without dropping what the other writer wrote
        // meanwhile.
        for (int i = 0; i < each; ++i) h.record(Direction::Received, tag + std::to_string(i));
    };
    std::thread a{writer, "a"}, b{writer, "b"};
    a.join();
    b.join();
    const auto texts = texts_of(History::load(profile_, path).log());
    // 2 × 60 = 120 messages; any lost append leaves fewer.
    ASSERT_EQ(texts.size(), 2u * each);
    int next_a = 0, next_b = 0;
    for (const std::string& t : texts) {
        // The first character tags the writer; the rest must count up from 0 for that writer, so
        // each writer's order is kept.
        int& next = t[0] == 'a' ? next_a : next_b;
        EXPECT_EQ(t.substr(1), std::to_string(next++)) << t;
    }
}

TEST_F(InTempDir, RemoveDuringASessionDoesNotBringTheOldLogBack) {
    const IdentityPublic bob = Identity::generate().public_key();
    Secret<32> root;
    random_fill(root.mut());
    CaptureStdout();
    check_contact(profile_, "bob", bob, root.view());
    GetCapturedStdout();

    // A session's shared log, and another writer's own view of the same file.
    auto session = profile_.history("bob");
    History other = History::load(profile_, profile_.history_file("bob"));
    session->record(Direction::Received, "before 1");
    other.record(Direction::Sent, "before 2");

    CaptureStdout();
    // Removing the contact also deletes its history, while both views are still open.
    remove_contact(profile_, "bob");
    EXPECT_EQ(GetCapturedStdout(), "removed contact 'bob' and its message history.\n");

    session->record(Direction::Received, "after 1");
    other.record(Direction::Sent, "after 2");
    const std::vector<std::string> expected{"after 1", "after 2"};
    // Neither view's later write brings back the removed messages: the file holds only what was
    // recorded after removal, from both writers.
    EXPECT_EQ(texts_of(History::load(profile_, profile_.history_file("bob")).log()), expected);
    // The session's in-memory log shows only its own record and does not pick up `other`'s write.
    EXPECT_EQ(texts_of(session->log()), std::vector<std::string>{"after 1"});
}

TEST_F(InTempDir, TwoProfilesInOneProcessShareNothing) {
    std::filesystem::create_directory("elsewhere");
    // `carol` lives in a subfolder, so her files, including her key, are named under `elsewhere/`.
    Profile alice{"alice"}, bob{"bob"}, carol{"carol", "elsewhere"};
    Profile* all[] = {&alice, &bob, &carol};

    // Each has its own key, identity and files.
    EXPECT_FALSE(equal_ct(alice.storage_key(), bob.storage_key()));
    EXPECT_FALSE(equal_ct(alice.storage_key(), carol.storage_key()));
    EXPECT_NE(load_or_create_identity(alice).public_key(), load_or_create_identity(bob).public_key());
    EXPECT_TRUE(test::file_exists("elsewhere/hyldrex-carol-devkey.bin"));

    // A contact pinned in one book is in no other.
    const IdentityPublic dave = Identity::generate().public_key();
    Secret<32> root;
    random_fill(root.mut());
    CaptureStdout();
    check_contact(alice, "dave", dave, root.view());
    GetCapturedStdout();
    EXPECT_EQ(load_contacts(alice).get("dave"), dave);
    EXPECT_TRUE(load_contacts(bob).is_empty());
    EXPECT_TRUE(load_contacts(carol).is_empty());

    // Sessions of one profile share its log of a contact; other profiles' logs
    // of the same name are their own.
    auto a1 = alice.history("dave"), a2 = alice.history("dave");
    // Within one profile, two requests for the same contact's history return the same shared
    // object.
    EXPECT_EQ(a1, a2);
    a1->record(Direction::Sent, "from alice");
    for (Profile* p : {&bob, &carol}) {
        auto h = p->history("dave");
        // Another profile's log of the same contact name is a separate object and starts empty.
        EXPECT_NE(h, a1);
        EXPECT_TRUE(h->log().is_empty());
        h->record(Direction::Received, "to " + p->name());
    }
    for (Profile* p : all) {
        const std::vector<std::string> expected{p == &alice ? "from alice" : "to " + p->name()};
        // Each profile's file holds only the message recorded through that profile.
        EXPECT_EQ(texts_of(History::load(*p, p->history_file("dave")).log()), expected) << p->name();
    }

    // One profile's lock leaves the others free: bob's file is written while
    // alice's lock is held.
    ProfileLock held{alice};
    // `bob`'s save takes `bob`'s own lock; if it waited on `alice`'s held lock, this join would
    // never return.
    std::thread other{[&] { save_invite_secret(bob, Bytes{1}); }};
    other.join();
    EXPECT_EQ(load_invite_secrets(bob).size(), 1u);
    // `alice`'s invites stay empty, so `bob`'s save did not touch her files.
    EXPECT_TRUE(load_invite_secrets(alice).empty());
}

}  // namespace
}  // namespace hyldrex::demo
