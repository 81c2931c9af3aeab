/*
 * Turns the contents of a log file back into readable lines. readLog splits the contents into
 * lines and sends each braced payload to header and every other payload to entry. header unwraps
 * the session key, keeps each distinct key once in m_keys, and records which key each header gave
 * and which header is the latest for each process id. entry picks a key through writerHeader,
 * decodes the "vector ciphertext" form and falls back to decryptWithOthers. A header only keys the
 * entries read after it, and m_failures keeps counting across files while the other state is reset
 * for each file.
 */
#include "log/logreader.h"

#include "log/log.h"

#include <cstdio>
#include <cstring>

namespace {

// Both the unwrapped key and the decoded vector must be this many bytes long.
const int kSessionKeyLength = 16;

bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Every entry the log calls write starts with its level and a tab.
bool looksLikeEntry(const CharBuffer& plain)
{
    static const char* const kLevels[] = {"ERROR\t", "WARNING\t", "INFO\t", "DETAIL\t"};
    for (const char* level : kLevels) {
        int length = int(strlen(level));
        if (plain.m_size >= length && memcmp(plain.m_data, level, size_t(length)) == 0)
            return true;
    }
    return false;
}

} // namespace

LogReader::LogReader(KeyUnwrapper unwrap) : m_unwrap(std::move(unwrap)), m_failures(0) {}

bool LogReader::decodeBase64(const std::string& text, CharBuffer& out)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    size_t padding = 0;
    // At most two trailing '=' count as padding; for example, "QQ==" gives a padding of 2.
    while (padding < 2 && text[text.size() - 1 - padding] == '=')
        ++padding;
    // An '=' anywhere before the trailing padding fails here, because it is not in the alphabet.
    for (size_t i = 0; i < text.size() - padding; ++i)
        if (!isBase64Char(text[i]))
            return false;
    CString encoded(text.c_str());
    out = encoded.fromBase64();
    // The decoded size must match the length: "QQ==" must give 4 / 4 * 3 - 2 = 1 byte, otherwise
    // the text is rejected.
    return out.m_size == int(text.size() / 4 * 3 - padding);
}

std::string LogReader::printable(const char* data, int size)
{
    std::string out;
    out.reserve(size_t(size));
    for (int i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        // Backslashes are escaped as well, so that a literal backslash followed by "n" cannot be
        // read as a line break; tabs pass through unchanged.
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\\') {
            out += "\\\\";
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

void LogReader::readLog(const std::string& name, const std::string& contents, std::string& out, std::string& err)
{
    // Keys and headers belong to one file, but m_failures is kept.
    m_keys.clear();
    m_headers.clear();
    m_headerOfPid.clear();
    size_t start = 0;
    int lineNumber = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string::npos)
            end = contents.size();
        std::string line = contents.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        // A line ending in CRLF loses its CR before the empty-line check.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;

        std::string where = name + ":" + std::to_string(lineNumber);
        // Time stamp, process id, thread id, then the text (a plain payload
        // holds tabs of its own).
        size_t t1 = line.find('\t');
        // A missing tab gives npos, which carries forward, so any line with fewer than three tabs
        // is malformed.
        size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        size_t t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
        if (t3 == std::string::npos) {
            undecryptable(where, "", "malformed line", out, err);
            continue;
        }
        std::string pid = line.substr(t1 + 1, t2 - t1 - 1);
        std::string prefix = line.substr(0, t3 + 1);
        std::string text = line.substr(t3 + 1);
        // A payload in braces is a header carrying a wrapped session key; anything else is an
        // entry.
        if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
            header(where, pid, text.substr(1, text.size() - 2), err);
        else
            entry(where, pid, prefix, text, out, err);
    }
}

void LogReader::header(const std::string& where, const std::string& pid, const std::string& wrapped, std::string& err)
{
    // The header is recorded before it is checked, so a header that fails leaves its pid mapped to
    // a null key for the entries that follow.
    m_headerOfPid[pid] = int(m_headers.size());
    m_headers.push_back(nullptr);
    if (wrapped.empty()) {
        err += where + ": header without a session key\n";
        return;
    }
    CharBuffer encrypted;
    if (!decodeBase64(wrapped, encrypted)) {
        err += where + ": header key is not valid Base64\n";
        return;
    }
    CharBuffer key;
    // The key is refused when there is no unwrapper, when unwrapping fails, or when the result is
    // not 16 bytes long.
    if (!m_unwrap || !m_unwrap(encrypted, key) || key.m_size != kSessionKeyLength) {
        err += where + ": header key cannot be unwrapped with this private key\n";
        return;
    }
    // Each run wraps its key anew for every header: the same key is kept once.
    for (const std::unique_ptr<SessionKey>& known : m_keys) {
        if (known->bytes.m_size == key.m_size && memcmp(known->bytes.m_data, key.m_data, size_t(key.m_size)) == 0) {
            m_headers.back() = known.get();
            return;
        }
    }
    std::unique_ptr<SessionKey> added(new SessionKey);
    // The cipher is built once for each distinct key and shared by every header that gives that
    // key.
    added->cipher.reset(new AESCipher(key.m_data, AESCipher::AES_128, AESCipher::PKCS7_PADDING));
    added->bytes = std::move(key);
    m_headers.back() = added.get();
    m_keys.push_back(std::move(added));
}

int LogReader::writerHeader(const std::string& pid) const
{
    auto own = m_headerOfPid.find(pid);
    if (own != m_headerOfPid.end())
        return own->second;
    // A pid without a header of its own falls back to the latest header, or to -1 when the file
    // has shown no header yet.
    return int(m_headers.size()) - 1;
}

bool LogReader::decryptWithOthers(const SessionKey* own, const CharBuffer& iv, const CharBuffer& ciphertext,
                                  CharBuffer& plain) const
{
    // The newest first: a later run is the likelier writer.
    for (auto it = m_keys.rbegin(); it != m_keys.rend(); ++it) {
        // The writer's own key has already been tried by entry.
        if (it->get() == own)
            continue;
        if ((*it)->cipher->decryptData(ciphertext.m_data, ciphertext.m_size, iv, plain) && looksLikeEntry(plain))
            return true;
    }
    // On failure, plain is left empty.
    plain.Clear();
    return false;
}

void LogReader::undecryptable(const std::string& where, const std::string& prefix, const char* reason,
                              std::string& out, std::string& err)
{
    ++m_failures;
    err += where + ": entry cannot be decrypted: " + reason + "\n";
    if (!prefix.empty())
        out += prefix + "!! undecryptable entry: " + reason + "\n";
}

void LogReader::entry(const std::string& where, const std::string& pid, const std::string& prefix,
                      const std::string& text, std::string& out, std::string& err)
{
    // The withheld marker is checked before any decoding, so it is always counted as a failure.
    if (text == kWithheldEntryText) {
        undecryptable(where, prefix, "withheld by the writer (no log encryption)", out, err);
        return;
    }
    int headerIndex = writerHeader(pid);
    const SessionKey* own = headerIndex >= 0 ? m_headers[size_t(headerIndex)] : nullptr;

    size_t blank = text.find(' ');
    CharBuffer iv;
    CharBuffer ciphertext;
    // The encrypted form is exactly one space, a 16-byte vector, and a ciphertext that is a whole
    // number of 16-byte AES blocks.
    bool encryptedForm = blank != std::string::npos && text.find(' ', blank + 1) == std::string::npos &&
                         decodeBase64(text.substr(0, blank), iv) && iv.m_size == kSessionKeyLength &&
                         decodeBase64(text.substr(blank + 1), ciphertext) && ciphertext.m_size % 16 == 0;
    if (!encryptedForm) {
        // Text that is not in the encrypted form passes through only when the writer had no usable
        // key; a null key from a failed header counts as none.
        if (!own) {
            // Written while the writer had no session key: plain already.
            out += prefix + printable(text.data(), int(text.size())) + "\n";
            return;
        }
        undecryptable(where, prefix, "not an encrypted entry text (cut or damaged)", out, err);
        return;
    }
    CharBuffer plain;
    // A null own key leaves decrypted false, so only the other keys can rescue the entry.
    bool decrypted = own && own->cipher->decryptData(ciphertext.m_data, ciphertext.m_size, iv, plain);
    if (!decrypted || !looksLikeEntry(plain)) {
        // A text that only passed the padding check stands when no other key
        // of the file gives an entry.
        CharBuffer other;
        if (decryptWithOthers(own, iv, ciphertext, other)) {
            plain = std::move(other);
            decrypted = true;
        }
    }
    if (!decrypted) {
        // The reason is chosen by the key state: a key that failed, a header that gave no key, or
        // no header at all.
        undecryptable(where, prefix,
                      own ? "wrong key or damaged ciphertext"
                          : headerIndex >= 0 ? "no usable session key in the header before it"
                                             : "no header line before it",
                      out, err);
        return;
    }
    // An empty plaintext may have null data, so an empty string is passed instead.
    out += prefix + printable(plain.m_data ? plain.m_data : "", plain.m_size) + "\n";
}
