// The IPC frame decoder on any byte stream, frame after frame. A decoded
// dictionary encodes to a frame that decodes to the same dictionary.
#include "platform/ipc.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t offset = 0;
    while (offset < size) {
        IpcDictionary dictionary;
        std::size_t consumed = 0;
        const IpcDecode result = ipcDecodeFrame(text + offset, size - offset, dictionary, consumed);
        if (result != IpcDecode::Ok)
            break;
        if (consumed == 0 || consumed > size - offset)
            std::abort();
        offset += consumed;

        const std::string frame = ipcEncodeFrame(dictionary);
        if (frame.empty())
            continue; // holds what cannot be sent (a NUL byte in a text)
        IpcDictionary back;
        std::size_t backConsumed = 0;
        if (ipcDecodeFrame(frame.data(), frame.size(), back, backConsumed) != IpcDecode::Ok ||
            backConsumed != frame.size() || back != dictionary)
            std::abort();
    }
    IpcDictionary body;
    ipcDecodeDictionary(text, size, body);
    return 0;
}
