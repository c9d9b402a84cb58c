// The frames the browser server sends the page on a chat's WebSocket: a kind,
// a line feed, then the body. "sys", "peer" and "you" carry text; "pin",
// "sas", "file", "delivery" and "end" carry one JSON object, which is what the
// page acts on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session/chat.hpp"
#include "session/session_setup.hpp"

namespace hyldrex::demo {

/// A status line for the person to read.
std::string sys_frame(std::string_view text);

/// What trust on first use found: {"state":"new"|"known"|"verified"|"changed",
/// "contact":..., "fingerprint":..., "previous":... (when changed),
/// "history":N}. `history` is the number of stored messages the chat replays
/// next, as "you"/"peer" frames, before anything live.
std::string pin_frame(const PinOutcome& pin, std::size_t history);

/// The eight safety emoji of the session: {"emoji":...}.
std::string sas_frame(std::string_view emoji);

/// The n-th text the page sent on this socket (from 1) was sent to the peer,
/// or will never be: {"id":n,"state":"sent"|"failed"}, and "why" when it
/// was refused for a reason the page can show.
std::string delivery_frame(uint64_t id, bool sent, std::string_view why = {});

/// A file the page uploaded, on its way to the peer: {"id":UPLOAD ID,
/// "out":true,"name","size","state":"sending"|"progress"|"sent"|"failed",
/// "done"} and "why" when it failed. The name is left out when empty.
std::string sent_file_frame(std::string_view id, std::string_view name, uint64_t size, std::string_view state,
                            uint64_t done, std::string_view why = {});

/// A received file that was saved: the "file" frame of event_frames with
/// "url", where the page downloads it.
std::string saved_file_frame(const FileSaved& saved, std::string_view url);

/// A received file that is not kept, and why: the "refused" "file" frame.
std::string refused_file_frame(uint64_t id, std::string_view name, uint64_t size, std::string_view why);

/// The chat is over (or never started): {"why":...}.
std::string end_frame(std::string_view why);

/// The frames for one session event: "peer" for a text, "file" for a file's
/// steps ({"id","name","size","state","done"} and "why" when refused), and a
/// "sys" line for a message that did not open; the end of the connection
/// gives a "sys" line and an "end".
std::vector<std::string> event_frames(const SessionEvent& event);

}  // namespace hyldrex::demo
