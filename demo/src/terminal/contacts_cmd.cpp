// The offline contact and history commands: contacts, history, verify, remove.
#include <cstdio>
#include <string>

#include <hyldrex/store.hpp>

#include "profile/history.hpp"
#include "session/payload.hpp"
#include "terminal/contacts_cmd.hpp"
#include "base/failure.hpp"
#include "profile/profile.hpp"
#include "session/session_setup.hpp"

namespace hyldrex::demo {

// Worked case: for ms = 0, days = 0, z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp =
// 10, day = 1, month = 1 and year = 369 + 1600 + 1 = 1970, giving "1970-01-01 00:00:00 UTC".
std::string fmt_ts(uint64_t ms) {
    const uint64_t secs = ms / 1000;
    const uint64_t days = secs / 86400;
    // Seconds into the day, later split into hours, minutes and seconds.
    const uint64_t sod = secs % 86400;
    // Civil from days (H. Hinnant): days since 0000-03-01, 400-year eras of
    // 146,097 days, years counted from March so that February comes last.
    const uint64_t z = days + 719468;
    const uint64_t era = z / 146097;
    const uint64_t doe = z - era * 146097;
    const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const uint64_t mp = (5 * doy + 2) / 153;
    const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March (0 to 11), so 0 to 9 map to March through December and 10 to 11
    // map to January and February.
    const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the civil year after the March-based year they were counted
    // in.
    const uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    // The widest output is well under 64 bytes, so snprintf does not cut it short.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02llu %02llu:%02llu:%02llu UTC", static_cast<unsigned long long>(year),
                  static_cast<unsigned long long>(month), static_cast<unsigned long long>(day),
                  static_cast<unsigned long long>(sod / 3600), static_cast<unsigned long long>(sod % 3600 / 60),
                  static_cast<unsigned long long>(sod % 60));
    return buf;
}

void print_contacts(Profile& profile) {
    const Contacts book = load_contacts(profile);
    if (book.is_empty()) {
        out("(no pinned contacts for profile '" + display_safe(profile.name()) + "')\n");
        return;
    }
    std::string text = "pinned contacts (profile '" + display_safe(profile.name()) + "'):\n";
    for (const ContactView& c : book.entries())
        text += "  " + display_safe(c.name) + "  ->  " + key_fingerprint(c.pubkey) + "  [" +
                (c.verified ? "✓ verified" : "pinned (unverified)") + "]\n";
    out(text);
}

void print_history(Profile& profile, const std::string& contact) {
    // A contact with no stored log yields an empty log and so the "no message history" line.
    const History h = History::load(profile, profile.history_file(contact));
    const MessageLog& log = h.log();
    if (log.is_empty()) {
        out("(no message history with '" + display_safe(contact) + "' for profile '" + display_safe(profile.name()) + "')\n");
        return;
    }
    std::string text = "conversation with '" + display_safe(contact) + "' (" + std::to_string(log.len()) + " message(s)):\n";
    for (const Message& m : log.messages())
        text += "  [" + fmt_ts(m.timestamp_ms) + "] " + (m.direction == Direction::Received ? "peer" : "you") + "> " +
                display_safe(m.text) + "\n";
    out(text);
}

bool verify_contact(Profile& profile, const std::string& name) {
    // update_contacts returns the callback's result; mark_verified is false when no entry has that
    // name.
    if (!update_contacts(profile, [&](Contacts& book) { return book.mark_verified(name); })) {
        out("no pinned contact named '" + display_safe(name) + "' (run 'contacts' to list them).\n");
        return false;
    }
    out("✓ contact '" + display_safe(name) + "' marked as verified.\n");
    return true;
}

bool remove_contact(Profile& profile, const std::string& name) {
    // Removing the history inside the callback keeps both removals under the contacts lock.
    const bool removed = update_contacts(profile, [&](Contacts& book) {
        if (!book.remove(name)) return false;
        // The log goes with the entry, under the same lock.
        remove_history(profile.history_file(name));
        return true;
    });
    if (!removed) {
        out("no pinned contact named '" + display_safe(name) + "'.\n");
        return false;
    }
    out("removed contact '" + display_safe(name) + "' and its message history.\n");
    return true;
}

void accept_key(Profile& profile, const std::string& name) {
    // Unlike verify and remove, an unknown name here is thrown as a Failure instead of being
    // printed and returned as false.
    if (!accept_new_key(profile, name))
        throw Failure{"no pinned contact named '" + display_safe(name) + "' (run 'contacts' to list them)"};
    out("forgot the pinned key of '" + display_safe(name) +
        "'; its message history is kept. The next connection pins the key it presents as new and unverified.\n");
}

}  // namespace hyldrex::demo
