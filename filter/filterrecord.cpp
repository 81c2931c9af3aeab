/*
 * Keeps the mask of applied filters in a small root-only file and reads it back. write puts the
 * decimal mask and a line feed in place with mode 0600 after making its folder trusted, or removes
 * the file for mask 0, while read believes the file only in a trusted folder and only when parse
 * accepts its text. format and parse are the two halves of that text form, and folder gives the
 * directory the trust checks run on.
 */
#include "filter/filterrecord.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.h"
#include "util/filesystem.h"
#include "util/trustedpath.h"

namespace {

// The ids of the four filters.
const int kAllFilters = 15;
// "15\n" is the longest record.
const size_t kMaxRecordSize = 16;

} // namespace

FilterRecord::FilterRecord()
{
    CString support = FileSystem::GetSystemConfigPath();
    m_path = std::string(support.m_text ? support.m_text : "") + "/" + kFileName;
}

FilterRecord::FilterRecord(std::string path) : m_path(std::move(path)) {}

std::string FilterRecord::folder() const
{
    // Everything before the last slash: "/a/b" gives "/a", while a path whose only slash is in
    // front, such as "/x", or that has none gives "/".
    size_t slash = m_path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "/" : m_path.substr(0, slash);
}

bool FilterRecord::write(int mask)
{
    // Bits outside the four ids are dropped first, so 31 is written as 15.
    mask &= kAllFilters;
    CString reason;
    if (mask == 0) {
        struct stat st;
        // A record already absent is the state of mask 0, so no trust check is made; any other
        // lstat failure still goes on to the check and the unlink.
        if (lstat(m_path.c_str(), &st) != 0 && errno == ENOENT)
            return true;
        // Whatever lies in a folder that is not root's alone was never ours.
        if (!TrustedPath::isTrustedFolder(folder().c_str(), reason)) {
            error(__FILE__, __FUNCTION__, __LINE__, "FilterManager: Refusing the folder of %s: %s", m_path.c_str(),
                  reason.m_text ? reason.m_text : "");
            return false;
        }
        // A file that vanished between lstat and unlink still counts as removed.
        if (unlink(m_path.c_str()) != 0 && errno != ENOENT) {
            error(__FILE__, __FUNCTION__, __LINE__, "FilterManager: Could not remove %s: %s", m_path.c_str(),
                  strerror(errno));
            return false;
        }
        return true;
    }
    // The next start reverts what it names as root: it is kept only where
    // nobody else could have written it.
    if (!TrustedPath::makeTrustedFolder(folder().c_str(), reason)) {
        error(__FILE__, __FUNCTION__, __LINE__, "FilterManager: Refusing the folder of %s: %s", m_path.c_str(),
              reason.m_text ? reason.m_text : "");
        return false;
    }
    if (!FileSystem::ReplaceFileContents(m_path.c_str(), format(mask), 0600)) {
        error(__FILE__, __FUNCTION__, __LINE__, "FilterManager: Could not record the applied filters in %s: %s",
              m_path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool FilterRecord::read(int& mask, CString& reason) const
{
    // reason is emptied first, so an absent record, which returns with no reason, can be told from
    // a refused one.
    reason = CString();
    struct stat st;
    if (lstat(m_path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        reason = CString::FormatStr("%s: %s", m_path.c_str(), strerror(errno));
        return false;
    }
    if (!TrustedPath::isTrustedFolder(folder().c_str(), reason))
        return false;
    std::string text;
    // At most kMaxRecordSize bytes are taken from the file.
    if (!TrustedPath::readTrustedFile(m_path.c_str(), kMaxRecordSize, text, reason))
        return false;
    if (text.size() > kMaxRecordSize || !parse(text, mask)) {
        reason = CString::FormatStr("%s: holds no filter mask", m_path.c_str());
        return false;
    }
    return true;
}

std::string FilterRecord::format(int mask)
{
    return std::to_string(mask & kAllFilters) + "\n";
}

bool FilterRecord::parse(const std::string& text, int& mask)
{
    // "15\n": end drops to 2 and the digits give 1*10+5 = 15; "7" gives 7; "16" passes the digit
    // loop but is over 15; "\n" alone leaves end 0 with a nonempty text and is refused; "" gives
    // 0.
    size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n')
        --end;
    // An emptied record names nothing.
    if (end > 2 || (end == 0 && !text.empty()))
        return false;
    int value = 0;
    for (size_t i = 0; i < end; ++i) {
        // Any character but a digit, a sign or a space included, refuses the whole text and leaves
        // mask untouched.
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    if (value > kAllFilters)
        return false;
    mask = value;
    return true;
}
