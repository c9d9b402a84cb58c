// The page's chat frames, written by formatting.
#include "gui/page_frames.hpp"

#include "gui/gui_routes.hpp"

namespace hyldrex::demo {
namespace {

std::string_view state_word(PinState s) {
    switch (s) {
    case PinState::New: return "new";
    case PinState::Known: return "known";
    case PinState::Verified: return "verified";
    case PinState::Changed: return "changed";
    }
    return "changed";
}

std::string file_json(uint64_t id, std::string_view name, uint64_t size, std::string_view state, uint64_t done) {
    return "file\n{\"id\":" + std::to_string(id) + ",\"name\":" + json_str(name) + ",\"size\":" + std::to_string(size) +
           ",\"state\":\"" + std::string(state) + "\",\"done\":" + std::to_string(done);
}

}  // namespace

std::string sys_frame(std::string_view text) { return "sys\n" + std::string(text); }

std::string pin_frame(const PinOutcome& pin, std::size_t history) {
    std::string body = "pin\n{\"state\":\"" + std::string(state_word(pin.state)) + "\",\"contact\":" +
                       json_str(pin.contact) + ",\"fingerprint\":" + json_str(pin.fingerprint);
    if (pin.previous) body += ",\"previous\":" + json_str(*pin.previous);
    return body + ",\"history\":" + std::to_string(history) + "}";
}

std::string sas_frame(std::string_view emoji) { return "sas\n{\"emoji\":" + json_str(emoji) + "}"; }

std::string delivery_frame(uint64_t id, bool sent) {
    return "delivery\n{\"id\":" + std::to_string(id) + ",\"state\":\"" + (sent ? "sent" : "failed") + "\"}";
}

std::string end_frame(std::string_view why) { return "end\n{\"why\":" + json_str(why) + "}"; }

std::vector<std::string> event_frames(const SessionEvent& event) {
    struct Frames {
        std::vector<std::string> operator()(const TextReceived& e) const { return {"peer\n" + e.text}; }
        std::vector<std::string> operator()(const FileOffered& e) const {
            return {file_json(e.id, e.name, e.size, "offered", 0) + "}"};
        }
        std::vector<std::string> operator()(const FileProgress& e) const {
            // The name and size were given with the offer; the page keeps them.
            return {"file\n{\"id\":" + std::to_string(e.id) + ",\"size\":" + std::to_string(e.size) +
                    ",\"state\":\"progress\",\"done\":" + std::to_string(e.done) + "}"};
        }
        std::vector<std::string> operator()(const FileSaved& e) const {
            return {file_json(e.id, e.name, e.size, "saved", e.received) +
                    ",\"mismatch\":" + (e.mismatch ? "true" : "false") + "}"};
        }
        std::vector<std::string> operator()(const FileRefused& e) const {
            const std::string why = e.why == FileRefused::Why::NoRoom ? std::string{"not enough free disk space"}
                                                                        : "cannot save it: " + e.error;
            return {file_json(e.id, e.name, e.size, "refused", 0) + ",\"why\":" + json_str(why) + "}"};
        }
        std::vector<std::string> operator()(const Undecryptable&) const {
            return {sys_frame("[undecryptable message dropped]")};
        }
        std::vector<std::string> operator()(const Disconnected&) const {
            return {sys_frame("[peer disconnected]"), end_frame("peer disconnected")};
        }
    };
    return std::visit(Frames{}, event);
}

}  // namespace hyldrex::demo
