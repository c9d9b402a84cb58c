// Fuzz target: a conversation's message log file. The plaintext parser must
// never crash, and an accepted log encodes back to exactly the bytes it was
// read from; the sealed file opens only under the storage key, unchanged, to
// what its plaintext parses to.
#include <hyldrex/store.hpp>

#include <cstdlib>

#include "sealed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using hyldrex::MessageLog;
    const std::span<const uint8_t> in{data, size};
    if (auto log = MessageLog::from_bytes(in)) {
        hyldrex::Bytes again = log->to_bytes();
        if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
    }
    fuzz_sealed::check(
        in, hyldrex::message_log_at_rest_label,
        [](hyldrex::KeyView key, std::span<const uint8_t> blob) { return MessageLog::from_encrypted(key, blob); },
        [](std::span<const uint8_t> plain) { return MessageLog::from_bytes(plain); },
        [](const MessageLog& a, const MessageLog& b) { return a.messages() == b.messages(); });
    return 0;
}
