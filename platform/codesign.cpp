/*
 * Checks that an executable carries a valid signature and returns its team identifier. Both
 * lookups open the executable's bytes as a descriptor and pass it to verify, along with the path
 * beside which its .sig lies. verify reads and parses the .sig, loads the Ed25519 anchor key, and
 * gets the file's SHA-256 from DigestCache or by hashing. It then verifies the signature over
 * signedMessage of the team and digest. Each failure returns a Lookup built by failure, holding
 * the result, an errno or SignatureError, and a reason prefixed by the file concerned.
 */
#include "platform/codesign.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/systempaths.h"

const char* const CodeSign::kAnchorPath = SystemPaths::fixed(SystemPath::CodeSignAnchor);
const char* const CodeSign::kSignatureSuffix = ".sig";
const char* const CodeSign::kMessagePrefix = "pellorix-codesign-v1\n";
// This is 256 MiB, 268435456 bytes; verify refuses larger files before reading them, and hashFile
// stops once past it.
const off_t CodeSign::kMaxExecutableSize = off_t(256) * 1024 * 1024;

namespace {

// A .sig or an anchor is a few hundred bytes; anything far larger is not one.
const size_t kMaxSmallFile = 64 * 1024;
const char* const kTeamField = "team-identifier: ";
const char* const kSignatureField = "signature: ";
// An Ed25519 signature is always 64 bytes long; its padded Base64 form is 88 characters.
const size_t kEd25519SignatureLength = 64;

// Closes fd when it leaves scope; a negative fd is left alone.
struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Opens path for reading only when it names a regular file: it is looked
// at through an O_PATH descriptor first, so that a FIFO is never waited on
// and a device never opened. -1 with errno set otherwise.
int openRegularFile(const std::string& path)
{
    int probe = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (probe < 0)
        return -1;
    FdCloser closer{probe};
    struct stat st;
    if (fstat(probe, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    // Reopening through the descriptor's /proc entry opens the very inode just checked, even if
    // path has been pointed elsewhere since. The probe is closed on return; the new descriptor
    // belongs to the caller.
    std::string same = "/proc/self/fd/" + std::to_string(probe);
    return open(same.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// Reads a whole small regular file; false with errno set on failure.
bool readSmallFile(const std::string& path, std::string& out)
{
    int fd = openRegularFile(path);
    if (fd < 0)
        return false;
    FdCloser closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    // The size is checked before reading, and the running total is checked again below, since the
    // file may grow between fstat and read.
    if (!S_ISREG(st.st_mode) || size_t(st.st_size) > kMaxSmallFile) {
        errno = EINVAL;
        return false;
    }
    out.clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        out.append(buffer, size_t(n));
        // This is checked after each append, so a failure comes within one buffer of the cap.
        if (out.size() > kMaxSmallFile) {
            errno = EINVAL;
            return false;
        }
    }
    return true;
}

// SHA-256 of everything readable from fd, as 64 lowercase hex digits;
// false with EFBIG once more than limit bytes come.
bool hashFile(int fd, off_t limit, std::string& hex)
{
    off_t total = 0;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        errno = ENOMEM;
        return false;
    }
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        total += n;
        // The total is checked before the bytes are hashed, so a file of exactly limit bytes
        // passes.
        if (total > limit) {
            errno = EFBIG;
            return false;
        }
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), size_t(n)) != 1) {
            errno = EIO;
            return false;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        errno = EIO;
        return false;
    }
    static const char digits[] = "0123456789abcdef";
    hex.clear();
    // Each digest byte gives two digits, high nibble first: 0xa5 becomes "a5", and SHA-256's 32
    // bytes make 64 digits.
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 15]);
    }
    return true;
}

bool hasControlCharacter(const std::string& text)
{
    // Bytes from 0x80 up pass, so UTF-8 text is accepted.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Strict Base64 (with padding) into bytes.
bool decodeBase64(const std::string& text, std::vector<unsigned char>& out)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // '=' is allowed only in the last two places. "QQ=A" passes this loop, but the padding
        // check below refuses it, because the last character is not '=' while the one before is.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || (c == '=' && i + 2 >= text.size());
        if (!ok)
            return false;
    }
    size_t padding = 0;
    if (text[text.size() - 1] == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    else if (text[text.size() - 2] == '=')
        return false;
    // EVP_DecodeBlock writes 3 bytes per 4 characters, counting padding as zero bytes, so the
    // padding is taken off its count. "QQ==" gives 3 minus 2, one byte; an 88-character signature
    // gives 66 minus 2, which is 64.
    out.assign(text.size() / 4 * 3, 0);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0 || size_t(n) < padding)
        return false;
    out.resize(size_t(n) - padding);
    return true;
}

// The digests of executables whose signature verified, by the file's
// identity: a signed program is hashed once, not once per client. Any write
// changes the change time (fine-grained once it has been looked at), and
// nobody can set it back.
class DigestCache {
public:
    // A Key identifies one version of a file: the same inode with a new size or change time is a
    // different key.
    struct Key {
        dev_t dev;
        ino_t ino;
        off_t size;
        time_t ctime;
        long ctimeNs;

        explicit Key(const struct stat& st)
            : dev(st.st_dev), ino(st.st_ino), size(st.st_size), ctime(st.st_ctim.tv_sec), ctimeNs(st.st_ctim.tv_nsec)
        {
        }
        bool operator<(const Key& o) const
        {
            return std::tie(dev, ino, size, ctime, ctimeNs) < std::tie(o.dev, o.ino, o.size, o.ctime, o.ctimeNs);
        }
        // Two keys are equal when neither orders before the other, that is, when all five fields
        // match.
        bool operator==(const Key& o) const { return !(*this < o) && !(o < *this); }
    };

    static DigestCache& instance()
    {
        static DigestCache* cache = new DigestCache;  // checks may run at exit
        return *cache;
    }

    bool find(const Key& key, std::string& digest)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_digests.find(key);
        if (it == m_digests.end())
            return false;
        digest = it->second;
        return true;
    }

    void remember(const Key& key, const std::string& digest)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A key already present is not added again, so m_order holds each key once and stays the
        // same length as the map.
        if (!m_digests.emplace(key, digest).second)
            return;
        m_order.push_back(key);
        // A few signed programs are all there is; the oldest go first.
        if (m_order.size() > kEntries) {
            m_digests.erase(m_order.front());
            m_order.pop_front();
        }
    }

private:
    static const size_t kEntries = 64;
    std::mutex m_mutex;
    std::map<Key, std::string> m_digests;
    std::deque<Key> m_order;
};

// Builds a failed Lookup; its team stays empty.
CodeSign::Lookup failure(CodeSign::Result result, int error, const std::string& reason)
{
    CodeSign::Lookup lookup;
    lookup.result = result;
    lookup.error = error;
    lookup.reason = reason;
    return lookup;
}

} // namespace

std::string CodeSign::signedMessage(const std::string& team, const std::string& hexDigest)
{
    // After the fixed prefix, the team and the digest each end with a line break.
    return std::string(kMessagePrefix) + team + "\n" + hexDigest + "\n";
}

bool CodeSign::parseSignature(const std::string& text, std::string& team, std::vector<unsigned char>& signature,
                              Lookup& malformed)
{
    // Exactly two lines, each ended by a line break.
    size_t first = text.find('\n');
    std::string line1 = first == std::string::npos ? text : text.substr(0, first);
    if (line1.compare(0, strlen(kTeamField), kTeamField) != 0) {
        malformed = failure(NoTeamIdentifier, 0, "no team identifier");
        return false;
    }
    team = line1.substr(strlen(kTeamField));
    // A carriage return from a CRLF file counts as a control character, so such a .sig is reported
    // as having no team.
    if (team.empty() || hasControlCharacter(team)) {
        malformed = failure(NoTeamIdentifier, 0, "no team identifier");
        return false;
    }
    // A team line with no line break after it is a BadSignature, not a NoTeamIdentifier, because
    // the team was found.
    if (first == std::string::npos) {
        malformed = failure(BadSignature, seSigMalformed, "no signature");
        return false;
    }
    size_t second = text.find('\n', first + 1);
    // The second line break must be the last byte, so any trailing text, even an empty third line,
    // makes the .sig malformed.
    if (second == std::string::npos || second + 1 != text.size()) {
        malformed = failure(BadSignature, seSigMalformed, "malformed");
        return false;
    }
    std::string line2 = text.substr(first + 1, second - first - 1);
    if (line2.compare(0, strlen(kSignatureField), kSignatureField) != 0) {
        malformed = failure(BadSignature, seSigMalformed, "no signature");
        return false;
    }
    if (!decodeBase64(line2.substr(strlen(kSignatureField)), signature) ||
        signature.size() != kEd25519SignatureLength) {
        malformed = failure(BadSignature, seSigMalformed, "malformed signature");
        return false;
    }
    return true;
}

CodeSign::Lookup CodeSign::lookupProcess(int pid)
{
    // Zero and negative values do not name a single process here.
    if (pid <= 0)
        return failure(InvalidPid, 0, "no process id");

    // The link names the file the process was started from; its bytes are
    // read through the link itself, so a file replaced since is not what we
    // hash.
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    int fd = open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // errno is saved before the reason is built, because string operations may change it.
        int e = errno;
        return failure(NoProcess, e, link + ": " + strerror(e));
    }
    FdCloser closer{fd};

    std::vector<char> target(4096);
    ssize_t n = readlink(link.c_str(), target.data(), target.size());
    // A result that fills the buffer may have been cut short, so it counts as too long.
    if (n < 0 || size_t(n) >= target.size()) {
        int e = n < 0 ? errno : ENAMETOOLONG;
        return failure(UnreadableCode, e, link + ": " + strerror(e));
    }
    // The .sig is looked for beside the link's target path, while the bytes to hash come from fd.
    return verify(fd, std::string(target.data(), size_t(n)));
}

CodeSign::Lookup CodeSign::lookupFile(const std::string& path)
{
    int fd = openRegularFile(path);
    if (fd < 0) {
        int e = errno;
        return failure(UnreadableCode, e, path + ": " + strerror(e));
    }
    FdCloser closer{fd};
    return verify(fd, path);
}

CodeSign::Lookup CodeSign::verify(int fd, const std::string& executablePath)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        return failure(UnreadableCode, e, executablePath + ": " + strerror(e));
    }
    // lookupProcess's descriptor does not go through openRegularFile, so the file type is checked
    // here for both callers.
    if (!S_ISREG(st.st_mode))
        return failure(UnreadableCode, EINVAL, executablePath + ": not a regular file");
    if (st.st_size > kMaxExecutableSize)
        return failure(UnreadableCode, EFBIG, executablePath + ": larger than any signed program; not read");

    // A deleted executable has no .sig beside it any more.
    std::string sigPath = executablePath + kSignatureSuffix;
    std::string sigText;
    // errno comes from readSmallFile, so a missing .sig shows ENOENT in the reason while the error
    // is seSigUnreadable.
    if (!readSmallFile(sigPath, sigText)) {
        int e = errno;
        return failure(BadSignature, seSigUnreadable, sigPath + ": " + strerror(e));
    }

    std::string team;
    std::vector<unsigned char> signature;
    Lookup malformed;
    // The reason is rebuilt with the .sig's path in front; the result and error pass through
    // unchanged.
    if (!parseSignature(sigText, team, signature, malformed))
        return failure(malformed.result, malformed.error, sigPath + ": " + malformed.reason);

    std::string anchorPath = SystemPaths::path(SystemPath::CodeSignAnchor);
    std::string anchorText;
    if (!readSmallFile(anchorPath, anchorText)) {
        int e = errno;
        return failure(BadSignature, seAnchorUnreadable, anchorPath + ": " + strerror(e));
    }
    // The memory BIO reads anchorText in place, so anchorText must outlive it; it does, since both
    // end with this function.
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(anchorText.data(), int(anchorText.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> anchor(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    // A readable key of any other type is refused as though the anchor were unreadable.
    if (!anchor || EVP_PKEY_get_base_id(anchor.get()) != EVP_PKEY_ED25519)
        return failure(BadSignature, seAnchorUnreadable, anchorPath + ": not an Ed25519 public key");

    const DigestCache::Key key(st);
    std::string digest;
    // On a cache hit the file is not read at all, and the after-read check below is skipped.
    const bool known = DigestCache::instance().find(key, digest);
    if (!known) {
        if (!hashFile(fd, kMaxExecutableSize, digest)) {
            int e = errno;
            return failure(UnreadableCode, e, executablePath + ": " + strerror(e));
        }
        // Written to while it was read: the digest is of no one version.
        struct stat after;
        // The key taken before hashing is compared with a fresh fstat; a write in between changes
        // the size or the change time.
        if (fstat(fd, &after) != 0 || !(DigestCache::Key(after) == key))
            return failure(UnreadableCode, EAGAIN, executablePath + ": changed while it was read");
    }

    std::string message = signedMessage(team, digest);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 is one-shot, so the init is given no digest and the whole message goes to a single
    // EVP_DigestVerify.
    bool verified = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, anchor.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    if (!verified)
        return failure(BadSignature, seMismatch, sigPath + ": the signature does not match");
    // Only digests whose signature verified are remembered, so a file that fails is hashed again
    // on each lookup.
    if (!known)
        DigestCache::instance().remember(key, digest);

    // On success, error stays 0 and reason stays empty.
    Lookup lookup;
    lookup.result = Ok;
    lookup.team = team;
    return lookup;
}
