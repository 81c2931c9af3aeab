/*
 * Decides whether a path is controlled by root alone by walking it one component at a time from
 * the root folder with lstat. Root-owned symbolic links on the way are followed by splicing their
 * targets into the queue of components still to walk. One walker, check, serves both predicates
 * with the kind of object wanted. makeTrustedFolder checks the deepest existing folder before
 * creating the missing ones, then checks the result again. readTrustedFile checks the path, then
 * repeats the ownership and mode tests on the opened descriptor.
 */
#include "util/trustedpath.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As the kernel's own limit on links followed in one lookup.
const int kMaxLinks = 40;

enum class Want { File, Folder };

// Sets reason to "path: why" and returns false, so each refusal is one return statement.
bool refuse(CString& reason, const std::string& path, const char* why)
{
    reason = CString::FormatStr("%s: %s", path.c_str(), why);
    return false;
}

// Owner write access is not counted here; callers test the owner separately.
bool writableByOthers(const struct stat& st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Empty parts are dropped, so "/a//b/" gives a and b; front puts them ahead of what is left to
// walk, since a link's target must be walked before the components that followed the link.
void splitInto(const std::string& path, std::deque<std::string>& parts, bool front)
{
    std::deque<std::string> split;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            split.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (front)
        parts.insert(parts.begin(), split.begin(), split.end());
    else
        parts.insert(parts.end(), split.begin(), split.end());
}

// "/a/b" gives "/a"; both "/a" and "/" give "/".
std::string parentOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool check(const char* path, Want want, CString& reason)
{
    if (!path || path[0] != '/')
        return refuse(reason, path ? path : "", "not an absolute path");

    // Walked one component at a time from "/": "current" is always a real
    // folder (no link) already found trusted, or one that may only hold
    // root-owned entries (a sticky folder).
    std::deque<std::string> parts;
    splitInto(path, parts, false);
    std::string current = "/";
    struct stat st;
    // The root folder is tested on its own, since the walk only lstats entries below current.
    if (lstat("/", &st) != 0)
        return refuse(reason, "/", strerror(errno));
    if (st.st_uid != 0)
        return refuse(reason, "/", "not owned by root");
    if (writableByOthers(st) && !(st.st_mode & S_ISVTX))
        return refuse(reason, "/", "writable by others than root");
    // A path of slashes alone names the root folder itself, which as the named folder must not be
    // writable by others, sticky or not.
    if (parts.empty())
        return want == Want::Folder ? !writableByOthers(st) || refuse(reason, "/", "writable by others than root")
                                    : refuse(reason, "/", "not a regular file");

    // Counted over the whole walk, so a link loop is refused at the 41st link.
    int links = 0;
    while (!parts.empty()) {
        std::string name = parts.front();
        parts.pop_front();
        if (name == ".")
            continue;
        // Resolved against the folder actually reached, so after a relative link it climbs from
        // the link's folder; that parent was itself checked on the way down.
        if (name == "..") {
            current = parentOf(current);
            continue;
        }
        std::string next = join(current, name);
        if (lstat(next.c_str(), &st) != 0)
            return refuse(reason, next, strerror(errno));
        // Ownership is judged on the link itself, since its owner is who can change it.
        if (st.st_uid != 0)
            return refuse(reason, next, S_ISLNK(st.st_mode) ? "a symbolic link not owned by root" : "not owned by root");
        bool last = parts.empty();
        if (S_ISLNK(st.st_mode)) {
            if (last && want == Want::Folder)
                return refuse(reason, next, "a symbolic link");
            if (++links > kMaxLinks)
                return refuse(reason, next, "too many symbolic links");
            // A reported size of 0 falls back to 4096; the extra byte lets a target that grew
            // since lstat show as a full buffer.
            std::string target(size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
            ssize_t length = readlink(next.c_str(), &target[0], target.size());
            if (length < 0)
                return refuse(reason, next, strerror(errno));
            if (size_t(length) >= target.size())
                return refuse(reason, next, "symbolic link changed while read");
            target.resize(size_t(length));
            splitInto(target, parts, true);
            // An absolute target starts over from "/", which was checked first.
            if (!target.empty() && target[0] == '/')
                current = "/";
            continue;
        }
        // A folder on the way may be writable by others only when it is sticky.
        if (!last) {
            if (!S_ISDIR(st.st_mode))
                return refuse(reason, next, "not a folder");
            if (writableByOthers(st) && !(st.st_mode & S_ISVTX))
                return refuse(reason, next, "writable by others than root");
            current = next;
            continue;
        }
        // The named object may not be writable by others even when sticky.
        if (writableByOthers(st))
            return refuse(reason, next, "writable by others than root");
        if (want == Want::File && !S_ISREG(st.st_mode))
            return refuse(reason, next, "not a regular file");
        if (want == Want::Folder && !S_ISDIR(st.st_mode))
            return refuse(reason, next, "not a folder");
        return true;
    }
    // The path ended in "." or "..": what it names is the folder reached.
    if (want == Want::File)
        return refuse(reason, current, "not a regular file");
    // As the named folder, current must now pass the stricter rule: the sticky bit no longer
    // excuses write access for others.
    if (lstat(current.c_str(), &st) != 0)
        return refuse(reason, current, strerror(errno));
    if (writableByOthers(st))
        return refuse(reason, current, "writable by others than root");
    return true;
}

} // namespace

bool TrustedPath::isTrustedFile(const char* path, CString& reason)
{
    return check(path, Want::File, reason);
}

bool TrustedPath::isTrustedFolder(const char* path, CString& reason)
{
    return check(path, Want::Folder, reason);
}

bool TrustedPath::makeTrustedFolder(const char* path, CString& reason)
{
    if (!path || path[0] != '/')
        return refuse(reason, path ? path : "", "not an absolute path");
    std::string target(path);
    // Without this, parentOf("/a/b/") would give "/a/b" and the climb would not move up.
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    // The missing folders, deepest last.
    std::deque<std::string> missing;
    std::string existing = target;
    struct stat st;
    // lstat does not follow links, so an existing link also ends the climb.
    while (lstat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return refuse(reason, existing, strerror(errno));
        missing.push_front(existing);
        existing = parentOf(existing);
    }
    if (!missing.empty()) {
        // "/." ends the walk inside the folder reached, so a root-owned link
        // naming it (/var/run) is followed.
        if (!check((existing == "/" ? std::string("/.") : existing + "/.").c_str(), Want::Folder, reason))
            return false;
        for (const std::string& folder : missing) {
            if (mkdir(folder.c_str(), 0755) != 0) {
                if (errno == EEXIST)
                    continue; // made meanwhile: judged by the final check
                return refuse(reason, folder, strerror(errno));
            }
            // The umask may have taken more away, never less.
            if (chmod(folder.c_str(), 0755) != 0)
                return refuse(reason, folder, strerror(errno));
        }
    }
    // Also judges folders made meanwhile by someone else and a link standing at the target.
    return check(target.c_str(), Want::Folder, reason);
}

bool TrustedPath::readTrustedFile(const char* path, size_t maxSize, std::string& text, CString& reason)
{
    text.clear();
    if (!isTrustedFile(path, reason))
        return false;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = CString::FormatStr("%s: %s", path, strerror(errno));
        return false;
    }
    struct stat st;
    // The path checks repeated on the object actually opened, so a swap after isTrustedFile is
    // caught.
    bool plain = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                 (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (plain) {
        std::string buffer(maxSize + 1, '\0');
        ssize_t n = 0;
        // With maxSize 10 at most 11 bytes are read, each read asking only for what remains of the
        // 11.
        while (text.size() <= maxSize && (n = ::read(fd, &buffer[0], maxSize + 1 - text.size())) > 0)
            text.append(buffer.data(), size_t(n));
        // n is 0 at end of file or the last count read; only a failed read leaves it negative.
        plain = n >= 0;
    }
    close(fd);
    if (!plain) {
        reason = CString::FormatStr("%s: not a file of root's alone", path);
        return false;
    }
    return true;
}
