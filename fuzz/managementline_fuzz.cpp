// The management-line parser on any bytes, read whole and split in two at a
// position the input chooses: both must hand the observer the same messages.
#include "protocol/openvpnmanager.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

class Recorder : public TypedObserver<OVPNMgmtMessage> {
public:
    void onEvent(Subject*, const OVPNMgmtMessage& message) override
    {
        messages.emplace_back(message.type, message.text ? message.text : "<null>");
    }
    std::vector<std::pair<std::uint32_t, std::string>> messages;
};

std::vector<std::pair<std::uint32_t, std::string>> parse(const std::string& text, std::size_t split)
{
    OpenVPNManager manager("/nonexistent/management", 0, 0);
    Recorder recorder;
    manager.subscribe(&recorder);
    if (split > 0)
        manager.parseOVPNMessage(text.data(), int(split));
    if (split < text.size())
        manager.parseOVPNMessage(text.data() + split, int(text.size() - split));
    manager.unsubscribe(&recorder);
    return recorder.messages;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The INFO message pauses the parser for 100 ms: too slow to fuzz.
    if (text.find("INFO:") != std::string::npos)
        return 0;
    const std::size_t split = text.empty() ? 0 : data[0] % (text.size() + 1);
    if (parse(text, text.size()) != parse(text, split))
        std::abort();
    return 0;
}
