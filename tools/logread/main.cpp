// Prints the entries of encrypted log files in the clear:
//   pellorix-logread --key PRIVATE.pem FILE...
// One line per entry on standard output: time stamp, process id, thread id and
// payload, separated by tabs. Entries that cannot be decrypted are printed as
// marked lines and reported on standard error; the reading goes on.
// Exit status: 0 all entries decrypted, 1 some entry could not be decrypted,
// 2 usage error or a key or file that cannot be read.
#include "log/log.h"
#include "util/crypto/aescipher.h"
#include "util/crypto/rsacipher.h"
#include "util/nstring.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const int kSessionKeyLength = 16;
const int kRSAPKCS1Padding = 1;

int usage()
{
    fprintf(stderr, "usage: pellorix-logread --key PRIVATE.pem FILE...\n");
    return 2;
}

bool readFile(const std::string& path, std::string& contents)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    contents.clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        if (n == 0)
            break;
        contents.append(buffer, size_t(n));
    }
    close(fd);
    return true;
}

bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict decoding: whole groups of four, '=' only at the end.
bool decodeBase64(const std::string& text, CharBuffer& out)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=')
        ++padding;
    for (size_t i = 0; i < text.size() - padding; ++i)
        if (!isBase64Char(text[i]))
            return false;
    CString encoded(text.c_str());
    out = encoded.fromBase64();
    return out.m_size == int(text.size() / 4 * 3 - padding);
}

// Keeps one entry on one output line.
std::string printable(const char* data, int size)
{
    std::string out;
    out.reserve(size_t(size));
    for (int i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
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

class Reader {
public:
    explicit Reader(RSACipher& privateKey) : m_privateKey(privateKey), m_failures(0) {}

    void readLog(const std::string& name, const std::string& contents);
    int failures() const { return m_failures; }

private:
    void header(const std::string& where, const std::string& wrapped);
    void entry(const std::string& where, const std::string& prefix, const std::string& text);
    void undecryptable(const std::string& where, const std::string& prefix, const char* reason);

    RSACipher& m_privateKey;
    std::unique_ptr<AESCipher> m_cipher;
    bool m_headerSeen = false;
    int m_failures;
};

void Reader::readLog(const std::string& name, const std::string& contents)
{
    m_cipher.reset();
    m_headerSeen = false;
    size_t start = 0;
    int lineNumber = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string::npos)
            end = contents.size();
        std::string line = contents.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;

        std::string where = name + ":" + std::to_string(lineNumber);
        // Time stamp, process id, thread id, then the text (a plain payload
        // holds tabs of its own).
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        size_t t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
        if (t3 == std::string::npos) {
            undecryptable(where, "", "malformed line");
            continue;
        }
        std::string prefix = line.substr(0, t3 + 1);
        std::string text = line.substr(t3 + 1);
        if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
            header(where, text.substr(1, text.size() - 2));
        else
            entry(where, prefix, text);
    }
}

void Reader::header(const std::string& where, const std::string& wrapped)
{
    // Each header's key applies to the entries after it.
    m_cipher.reset();
    m_headerSeen = true;
    if (wrapped.empty()) {
        fprintf(stderr, "%s: header without a session key\n", where.c_str());
        return;
    }
    CharBuffer encrypted;
    if (!decodeBase64(wrapped, encrypted)) {
        fprintf(stderr, "%s: header key is not valid Base64\n", where.c_str());
        return;
    }
    CharBuffer key;
    if (!m_privateKey.decryptData(encrypted.m_data, static_cast<unsigned long>(encrypted.m_size), kRSAPKCS1Padding,
                                  key) ||
        key.m_size != kSessionKeyLength) {
        fprintf(stderr, "%s: header key cannot be unwrapped with this private key\n", where.c_str());
        return;
    }
    m_cipher.reset(new AESCipher(key.m_data, AESCipher::AES_128, AESCipher::PKCS7_PADDING));
}

void Reader::undecryptable(const std::string& where, const std::string& prefix, const char* reason)
{
    ++m_failures;
    fprintf(stderr, "%s: entry cannot be decrypted: %s\n", where.c_str(), reason);
    if (!prefix.empty())
        printf("%s!! undecryptable entry: %s\n", prefix.c_str(), reason);
}

void Reader::entry(const std::string& where, const std::string& prefix, const std::string& text)
{
    if (text == kWithheldEntryText) {
        undecryptable(where, prefix, "withheld by the writer (no log encryption)");
        return;
    }
    size_t blank = text.find(' ');
    CharBuffer iv;
    CharBuffer ciphertext;
    bool encryptedForm = blank != std::string::npos && text.find(' ', blank + 1) == std::string::npos &&
                         decodeBase64(text.substr(0, blank), iv) && iv.m_size == kSessionKeyLength &&
                         decodeBase64(text.substr(blank + 1), ciphertext) && ciphertext.m_size % 16 == 0;
    if (!encryptedForm) {
        if (!m_headerSeen || !m_cipher) {
            // Written while the writer had no session key: plain already.
            printf("%s%s\n", prefix.c_str(), printable(text.data(), int(text.size())).c_str());
            return;
        }
        undecryptable(where, prefix, "not an encrypted entry text (cut or damaged)");
        return;
    }
    if (!m_cipher) {
        undecryptable(where, prefix, m_headerSeen ? "no usable session key in the header before it"
                                                  : "no header line before it");
        return;
    }
    CharBuffer plain;
    if (!m_cipher->decryptData(ciphertext.m_data, ciphertext.m_size, iv, plain)) {
        undecryptable(where, prefix, "wrong key or damaged ciphertext");
        return;
    }
    printf("%s%s\n", prefix.c_str(), printable(plain.m_data ? plain.m_data : "", plain.m_size).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::string keyPath;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--key") {
            if (i + 1 >= argc)
                return usage();
            keyPath = argv[++i];
        } else if (arg.compare(0, 6, "--key=") == 0) {
            keyPath = arg.substr(6);
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            return usage();
        } else {
            files.push_back(arg);
        }
    }
    if (keyPath.empty() || files.empty())
        return usage();

    std::string pem;
    if (!readFile(keyPath, pem)) {
        fprintf(stderr, "pellorix-logread: cannot read the key file %s: %s\n", keyPath.c_str(), strerror(errno));
        return 2;
    }
    RSACipher privateKey(pem.data(), int(pem.size()), RSACipher::PRIVATE_KEY, nullptr);
    if (!privateKey.hasKey()) {
        fprintf(stderr, "pellorix-logread: %s holds no RSA private key\n", keyPath.c_str());
        return 2;
    }

    Reader reader(privateKey);
    bool fileError = false;
    for (const std::string& file : files) {
        std::string contents;
        if (!readFile(file, contents)) {
            fprintf(stderr, "pellorix-logread: cannot read %s: %s\n", file.c_str(), strerror(errno));
            fileError = true;
            continue;
        }
        reader.readLog(file, contents);
    }
    fflush(stdout);
    if (fileError)
        return 2;
    return reader.failures() > 0 ? 1 : 0;
}
