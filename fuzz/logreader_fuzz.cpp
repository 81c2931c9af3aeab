// The log reader on any bytes as a file, and on a file of several writers
// built from the input, whose every entry must read back.
#include "log/logreader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Session keys stand in the headers as themselves.
bool unwrapAsIs(const CharBuffer& wrapped, CharBuffer& key)
{
    key = wrapped;
    return true;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Any file: one output line for every entry line, beginning with its stamp,
// process id and thread id.
void anyFile(const std::string& contents)
{
    LogReader reader(unwrapAsIs);
    std::string out, err;
    reader.readLog("f", contents, out, err);

    std::vector<std::string> prefixes;
    for (std::string line : linesOf(contents)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        size_t t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
        if (t3 == std::string::npos)
            continue;
        std::string text = line.substr(t3 + 1);
        if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
            continue;
        prefixes.push_back(line.substr(0, t3 + 1));
    }
    std::vector<std::string> printed = linesOf(out);
    if (printed.size() != prefixes.size())
        std::abort();
    for (size_t i = 0; i < printed.size(); ++i)
        if (printed[i].compare(0, prefixes[i].size(), prefixes[i]) != 0)
            std::abort();
}

// Writers with keys of their own, interleaved as the input says; some
// entries carry a process id without a header. Every entry reads back.
void severalWriters(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return;
    const int writers = 2 + data[0] % 3;
    struct Writer {
        CharBuffer key;
        std::unique_ptr<AESCipher> cipher;
        std::string pid;
        bool headerWritten = false;
    };
    std::vector<Writer> all(static_cast<size_t>(writers));
    for (int w = 0; w < writers; ++w) {
        all[size_t(w)].key = CharBuffer(16);
        for (int i = 0; i < 16; ++i)
            all[size_t(w)].key.m_data[i] = char(data[1] * (i + 1) + w * 37 + i);
        all[size_t(w)].key.m_data[0] = char(w + 1); // no two alike
        all[size_t(w)].cipher.reset(
            new AESCipher(all[size_t(w)].key.m_data, AESCipher::AES_128, AESCipher::PKCS7_PADDING));
        all[size_t(w)].pid = std::to_string(100 + w);
    }

    std::string file;
    std::vector<std::string> expected;
    std::size_t at = 2;
    int counter = 0;
    while (at < size) {
        std::uint8_t control = data[at++];
        std::string message;
        while (at < size && data[at] != 0xFF) {
            message += data[at] ? char(data[at]) : ' ';
            ++at;
        }
        ++at;
        Writer& writer = all[size_t(control % writers)];
        if (!writer.headerWritten || (control & 0x40)) {
            file += "stamp\t" + writer.pid + "\t1\t{" + writer.key.toBase64().m_text + "}\n";
            writer.headerWritten = true;
        }
        std::string payload = "INFO\t" + message;
        CharBuffer iv(16);
        for (int i = 0; i < 16; ++i)
            iv.m_data[i] = char(counter * 7 + i + 1);
        ++counter;
        CharBuffer ciphertext = writer.cipher->crypt(payload.c_str(), iv);
        const std::string pid = (control & 0x80) ? "999" : writer.pid;
        file += "stamp\t" + pid + "\t1\t" + iv.toBase64().m_text + " " + ciphertext.toBase64().m_text + "\n";
        expected.push_back("stamp\t" + pid + "\t1\t" + LogReader::printable(payload.data(), int(payload.size())));
    }

    LogReader reader(unwrapAsIs);
    std::string out, err;
    reader.readLog("f", file, out, err);
    if (reader.failures() != 0 || !err.empty() || linesOf(out) != expected)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    anyFile(std::string(reinterpret_cast<const char*>(data), size));
    severalWriters(data, size);
    return 0;
}
