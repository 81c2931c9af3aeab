/*
 * Talks to a userspace WireGuard process through its files in kRunFolder: it resolves a wg-quick
 * interface name through its .name file, opens a stream on a tunnel's .sock API socket, lists the
 * tunnels that have a socket, and asks one for its byte counters. getWireguardByteCount joins
 * these steps: it opens the stream with getWireguardInterfaceFile, sends "get=1" and parses the
 * key=value reply through requestByteCount, then closes the stream. Results come back through
 * errno or a returned error number, and nothing is kept between calls.
 */
#include "util/wireguardipcapi.h"

#include "log/log.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The size of a Unix-domain socket path.
const int kPathSize = 104;

bool formatPath(char* path, const char* name, const char* suffix)
{
    // A path that would not fit kPathSize fails with ENAMETOOLONG instead of being cut short.
    int n = snprintf(path, kPathSize, "%s/%s%s", WireguardIpcApi::kRunFolder, name, suffix);
    if (n < 0 || n >= kPathSize) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// A decimal number to its end, without sign or overflow.
bool parseCount(const std::string& text, std::uint64_t& value)
{
    if (text.empty())
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        unsigned digit = unsigned(c - '0');
        // Rejects the digit before multiplying when v * 10 + digit would pass UINT64_MAX.
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

void setSocketTimeout(int fd, int timeoutMs)
{
    timeval tv;
    tv.tv_sec = timeoutMs / 1000;
    // 1500 ms gives 1 s and 500000 us, set for both receiving and sending.
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

int streamFailure(int err)
{
    // A socket timeout becomes ETIMEDOUT; any other stream error becomes EPROTO.
    return (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) ? ETIMEDOUT : EPROTO;
}

} // namespace

CString WireguardIpcApi::getInterfaceFromFile(const char* name)
{
    CString result("");
    // The preset EINVAL is what the null or '/' refusal reports; refusing '/' keeps the path
    // inside kRunFolder.
    errno = EINVAL;
    if (!name || strchr(name, '/'))
        return result;
    char path[kPathSize];
    if (!formatPath(path, name, ".name"))
        return result;
    struct stat st;
    if (stat(path, &st) != 0)
        return result;
    if (!S_ISREG(st.st_mode)) {
        errno = EBADF;
        return result;
    }
    // The "e" flag opens the file close-on-exec.
    FILE* file = fopen(path, "re");
    if (!file)
        return result;
    char word[32];
    // Only the first word of up to 31 characters is read.
    int read = fscanf(file, "%31s\n", word);
    fclose(file);
    if (read == 1) {
        result = word;
        errno = 0;
    } else {
        errno = EBADF;
    }
    return result;
}

bool WireguardIpcApi::interfaceShown(const char* name)
{
    errno = 0;
    CString systemName = getInterfaceFromFile(name);
    int result = errno;
    // Both a successful read and a non-empty word are needed.
    return result == 0 && !systemName.IsEmpty();
}

FILE* WireguardIpcApi::getWireguardInterfaceFile(const char* name, int timeoutMs)
{
    CString systemName = getInterfaceFromFile(name);
    // Without a usable name file the given name is used as the system name itself.
    if (errno != 0 || systemName.IsEmpty())
        systemName = name;
    errno = EINVAL;
    if (systemName.IsNull() || strchr(systemName.m_text, '/'))
        return nullptr;
    char path[kPathSize];
    if (!formatPath(path, systemName.m_text, ".sock"))
        return nullptr;
    struct stat st;
    if (stat(path, &st) != 0)
        return nullptr;
    if (!S_ISSOCK(st.st_mode)) {
        errno = EBADF;
        return nullptr;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    // Also bounds a connect to a listener whose queue is full.
    setSocketTimeout(fd, timeoutMs);
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // formatPath kept the path below kPathSize, which this copy into sun_path relies on.
    memcpy(address.sun_path, path, strlen(path) + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        int err = errno;
        // Nobody serves the socket any more.
        if (err == ECONNREFUSED)
            unlink(path);
        close(fd);
        errno = err;
        return nullptr;
    }
    // From here the stream owns fd, and fclose on the stream closes the socket.
    FILE* stream = fdopen(fd, "r+");
    if (!stream) {
        int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    errno = 0;
    return stream;
}

int WireguardIpcApi::getWireguardInterfaces(std::vector<std::string>& names)
{
    DIR* dir = opendir(kRunFolder);
    // A missing folder just means there are no tunnels.
    if (!dir)
        return errno == ENOENT ? 0 : -errno;
    while (dirent* entry = readdir(dir)) {
        size_t length = strlen(entry->d_name);
        // A bare ".sock" is skipped by the length check; names are appended to what the vector
        // already holds.
        if (length > 5 && !strcmp(entry->d_name + length - 5, ".sock"))
            names.emplace_back(entry->d_name, length - 5);
    }
    closedir(dir);
    return 0;
}

int WireguardIpcApi::readByteCountReply(FILE* stream, WireguardByteCount& count, int timeoutMs)
{
    typedef std::chrono::steady_clock Clock;
    // The deadline is checked only between characters, so a getc blocked on the socket adds its
    // own socket timeout on top.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool haveReceived = false, haveSent = false;
    int result = 0;
    std::string line;
    for (;;) {
        line.clear();
        for (;;) {
            if (Clock::now() > deadline)
                return ETIMEDOUT;
            // Cleared so that streamFailure sees only the error of this read.
            errno = 0;
            int c = getc(stream);
            if (c == EOF) {
                // The end of the stream before the empty line.
                return ferror(stream) ? streamFailure(errno) : EPROTO;
            }
            if (c == '\n')
                break;
            if (line.size() >= size_t(kMaxReplyLine))
                return EPROTO;
            line += char(c);
        }
        // An empty line ends the reply.
        if (line.empty())
            break;
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            return EPROTO;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        std::uint64_t number = 0;
        if (key == "rx_bytes") {
            if (!parseCount(value, number))
                return EPROTO;
            count.received = number;
            haveReceived = true;
        } else if (key == "tx_bytes") {
            if (!parseCount(value, number))
                return EPROTO;
            count.sent = number;
            haveSent = true;
        } else if (key == "errno") {
            // The reply's errno must fit a positive int; keys other than these three are ignored,
            // and with several peers the last counters read are kept.
            if (!parseCount(value, number) || number >= (std::uint64_t(1) << 31))
                return EPROTO;
            result = int(number);
        }
    }
    // A reply of just errno=0 gives ENODATA.
    if (result == 0 && !(haveReceived && haveSent))
        return ENODATA;
    return result;
}

int WireguardIpcApi::requestByteCount(FILE* stream, WireguardByteCount& count, int timeoutMs)
{
    // Reset to all ones first, so values from an earlier request do not survive into a failed one.
    count.sent = ~std::uint64_t(0);
    count.received = ~std::uint64_t(0);
    // The empty line ends the request, and sizeof - 1 leaves out the terminating zero.
    static const char request[] = "get=1\n\n";
    const int fd = fileno(stream);
    size_t done = 0;
    // Written with send on the stream's descriptor, bypassing the FILE buffer, and repeated until
    // every byte is out.
    while (done < sizeof(request) - 1) {
        // Never SIGPIPE: a tunnel process that went away is a failed request.
        ssize_t n = send(fd, request + done, sizeof(request) - 1 - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A send that returns 0 also counts as a failure.
        if (n <= 0)
            return streamFailure(errno);
        done += size_t(n);
    }
    return readByteCountReply(stream, count, timeoutMs);
}

bool WireguardByteCount::getWireguardByteCount(const char* name, std::unique_ptr<WireguardByteCount>& count)
{
    // A record is created only when count is empty; an existing one is reused.
    if (!count)
        count.reset(new WireguardByteCount);
    FILE* stream = WireguardIpcApi::getWireguardInterfaceFile(name);
    if (!stream) {
        error(__FILE__, __FUNCTION__, __LINE__,
              "WireguardConnector: error in IPC to wireguard, the interface could not be opened");
        // The error from opening is replaced by EPROTO.
        errno = EPROTO;
        return false;
    }
    int result = WireguardIpcApi::requestByteCount(stream, *count);
    // The stream is closed whatever the result, and errno then carries the request's result.
    fclose(stream);
    errno = result;
    return result == 0;
}
