#include "util/hostfile.h"

#include "log/log.h"
#include "platform/systempaths.h"
#include "util/filesystem.h"
#include "util/nstring.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const char* const HostFile::kHostsPath = SystemPaths::fixed(SystemPath::Hosts);
const char* const HostFile::kTemporaryPath = SystemPaths::fixed(SystemPath::HostsTemporary);
const char* const HostFile::kBeginMarker = "# begin velmora custom proxy\n";
const char* const HostFile::kEndMarker = "# end velmora custom proxy\n";

namespace {

const int kLineBufferSize = 2048;

// The lines of an open file as ReadLine gives them (newlines kept; a line
// longer than the buffer comes in pieces).
std::vector<std::string> readLines(DiskFile& file)
{
    std::vector<std::string> lines;
    char buffer[kLineBufferSize];
    for (;;) {
        memset(buffer, 0, sizeof(buffer));
        if (!file.ReadLine(buffer, kLineBufferSize))
            break;
        lines.emplace_back(buffer);
    }
    return lines;
}

// The entry line must be whole: a cut line loses its newline and swallows the
// end marker, and a line break inside would add lines removeEntry never finds.
bool entryFits(const char* address, const char* hostName)
{
    const char* a = address ? address : "";
    const char* h = hostName ? hostName : "";
    return strlen(a) + strlen(h) + 2 <= 1023 && !strpbrk(a, "\r\n") && !strpbrk(h, "\r\n");
}

} // namespace

bool HostFile::addEntry(const char* address, const char* hostName)
{
    ByteArray<1024> entry("%s\t%s\n", address ? address : "", hostName ? hostName : "");
    const std::string path = SystemPaths::path(SystemPath::Hosts);
    if (!entryFits(address, hostName)) {
        error(__FILE__, __FUNCTION__, __LINE__, "HostFile: the entry does not fit on one line of %s", path.c_str());
        return false;
    }

    DiskFile file;
    if (!file.Open(path.c_str(), DiskFile::omReadWrite)) {
        error(__FILE__, __FUNCTION__, __LINE__, "HostFile: can't read the file at: %s", path.c_str());
        return false;
    }
    for (const std::string& line : readLines(file)) {
        if (line == entry.Str()) {
            file.Close();
            return true;
        }
    }
    bool written = file.Seek(0, DiskFile::soEnd);
    written = written && file.Print("%s%s%s", kBeginMarker, entry.Str(), kEndMarker) > 0;
    written = file.Flush() && written;
    written = !file.Close() && written;
    if (!written) {
        error(__FILE__, __FUNCTION__, __LINE__, "HostFile: can't write the file: %s", path.c_str());
        return false;
    }
    return true;
}

bool HostFile::removeEntry(const char* address, const char* hostName)
{
    ByteArray<1024> entry("%s\t%s\n", address ? address : "", hostName ? hostName : "");
    const std::string path = SystemPaths::path(SystemPath::Hosts);
    const std::string temporary = SystemPaths::path(SystemPath::HostsTemporary);

    DiskFile file;
    if (!file.Open(path.c_str(), DiskFile::omRead)) {
        error(__FILE__, __FUNCTION__, __LINE__, "HostFile: can't read the file: %s", path.c_str());
        return false;
    }
    std::vector<std::string> lines = readLines(file);
    file.Close();

    // Every copy of the entry line goes, with the markers that frame that
    // copy; the markers of other entries stay.
    std::vector<bool> drop(lines.size(), false);
    bool found = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != entry.Str())
            continue;
        found = true;
        drop[i] = true;
        if (i > 0 && !drop[i - 1] && lines[i - 1] == kBeginMarker)
            drop[i - 1] = true;
        if (i + 1 < lines.size() && lines[i + 1] == kEndMarker)
            drop[i + 1] = true;
    }
    if (!found)
        return true;

    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!drop[i])
            text += lines[i];
    }

    // The new file is written beside the hosts file, given its owner and mode
    // (readable by everyone) and renamed over it: there is a whole hosts file
    // at every moment.
    struct stat original;
    if (::stat(path.c_str(), &original) != 0) {
        error(__FILE__, __FUNCTION__, __LINE__, "HostFile: can't read the file: %s", path.c_str());
        return false;
    }
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error(__FILE__, __FUNCTION__, __LINE__, "HostFile: can't read temporary file: %s", temporary.c_str());
        return false;
    }
    bool written = ::fchown(fd, original.st_uid, original.st_gid) == 0;
    written = written && ::fchmod(fd, (original.st_mode & 07777) | 0444) == 0;
    written = written && FileSystem::WriteAll(fd, text) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error(__FILE__, __FUNCTION__, __LINE__, "HostFile: can't replace the file %s: %s", path.c_str(),
              strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    CString syncError;
    FileSystem::FlushDirBuffers(path.c_str(), syncError);
    return true;
}
