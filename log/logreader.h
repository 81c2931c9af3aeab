#pragma once

#include "util/crypto/aescipher.h"
#include "util/nstring.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Reads log files back in the clear. One output line per entry: time stamp,
// process id, thread id and payload, separated by tabs; an entry that cannot
// be decrypted gives a marked line and a report, and the reading goes on.
//
// A file can hold the headers of several writers (a second program started
// while the daemon runs writes its own). Every session key met in a file is
// kept; an entry is decrypted with the key of the latest header of its own
// process id (of the latest header when its writer has none), and when that
// gives no entry text, with the file's other keys.
class LogReader {
public:
    // Unwraps a header's session key; false when it cannot.
    using KeyUnwrapper = std::function<bool(const CharBuffer& wrapped, CharBuffer& key)>;

    explicit LogReader(KeyUnwrapper unwrap);

    // Reads one file's contents: the entries go to out, the reports (each
    // starting with name, ':' and the line number) to err.
    void readLog(const std::string& name, const std::string& contents, std::string& out, std::string& err);
    // Entries that could not be decrypted, over all files read.
    int failures() const { return m_failures; }

    // Strict Base64: whole groups of four, '=' only at the end.
    static bool decodeBase64(const std::string& text, CharBuffer& out);
    // One entry on one line: line breaks, backslashes and control bytes escaped.
    static std::string printable(const char* data, int size);

private:
    struct SessionKey {
        CharBuffer bytes;
        std::unique_ptr<AESCipher> cipher;
    };

    void header(const std::string& where, const std::string& pid, const std::string& wrapped, std::string& err);
    void entry(const std::string& where, const std::string& pid, const std::string& prefix, const std::string& text,
               std::string& out, std::string& err);
    void undecryptable(const std::string& where, const std::string& prefix, const char* reason, std::string& out,
                       std::string& err);
    // The key an entry of pid was written with, as far as the headers tell:
    // -1 before any header, else an index into m_headers.
    int writerHeader(const std::string& pid) const;
    // Decrypts with another key of the file; only a payload that reads as a
    // log entry counts, as a wrong key passes the padding check now and then.
    bool decryptWithOthers(const SessionKey* own, const CharBuffer& iv, const CharBuffer& ciphertext,
                           CharBuffer& plain) const;

    KeyUnwrapper m_unwrap;
    // The file's distinct usable keys, in the order met.
    std::vector<std::unique_ptr<SessionKey>> m_keys;
    // Every header of the file: its key, null when it gave none.
    std::vector<SessionKey*> m_headers;
    // The latest header of each process id.
    std::map<std::string, int> m_headerOfPid;
    int m_failures;
};
