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

std::string delivery_frame(uint64_t id, bool sent, std::string_view why) {
    std::string body = "delivery\n{\"id\":" + std::to_string(id) + ",\"state\":\"" + (sent ? "sent" : "failed") + "\"";
    if (!why.empty()) body += ",\"why\":" + json_str(why);
    return body + "}";
}

std::string sent_file_frame(std::string_view id, std::string_view name, uint64_t size, std::string_view state,
                            uint64_t done, std::string_view why) {
    std::string body = "file\n{\"id\":" + json_str(id) + ",\"out\":true";
    if (!name.empty()) body += ",\"name\":" + json_str(name);
    body += ",\"size\":" + std::to_string(size) + ",\"state\":" + json_str(state) + ",\"done\":" + std::to_string(done);
    if (!why.empty()) body += ",\"why\":" + json_str(why);
    return body + "}";
}

std::string saved_file_frame(const FileSaved& e, std::string_view url) {
    std::string body = file_json(e.id, e.name, e.size, "saved", e.received) + ",\"mismatch\":" + (e.mismatch ? "true" : "false");
    if (!url.empty()) body += ",\"url\":" + json_str(url);
    return body + "}";
}

std::string refused_file_frame(uint64_t id, std::string_view name, uint64_t size, std::string_view why) {
    return file_json(id, name, size, "refused", 0) + ",\"why\":" + json_str(why) + "}";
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
        std::vector<std::string> operator()(const FileSaved& e) const { return {saved_file_frame(e, {})}; }
        std::vector<std::string> operator()(const FileRefused& e) const {
            std::string why;
            switch (e.why) {
            case FileRefused::Why::NoRoom: why = "not enough free disk space"; break;
            case FileRefused::Why::CannotSave: why = "cannot save it: " + e.error; break;
            case FileRefused::Why::Cancelled: why = "cancelled on this side"; break;
            }
            return {refused_file_frame(e.id, e.name, e.size, why)};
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
