/*
 * POSIX versions of the program's file helpers: DiskFile wraps one stdio stream, FileSystem offers
 * static operations on paths, files and folders, and DirBrowser walks a folder's entries. The
 * helpers in the unnamed namespace hold the shared rules: paths built in fixed 1024-byte buffers
 * are refused rather than cut, opens are close-on-exec, and errno values become text through
 * strerror_r. Failures come back as false or -1 with errno set, or as text in a CString error
 * argument. Whole-file replacement writes a ".new" temporary beside the target, syncs it, renames
 * it over the target and then syncs the folder.
 */
#include "util/filesystem.h"

#include "platform/systempaths.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

// Ends with nullptr so the loop in MakeValidFilename can stop there. A name matches when it equals
// an entry or starts with it followed by '.', in any case, so "con" and "Com1.log" match but
// "console" does not.
const char* const RESERVED_DEVICE_NAMES[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
    "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", nullptr};

namespace {

// Bytes per read and write in CopyFile, and the size of AllocateFile's filler block.
const size_t kCopyChunk = 51200;
// PathBuffer capacity: joinPath and copyPath refuse a path whose length reaches this value, so at
// most 1023 characters fit beside the terminator.
const int kPathCapacity = 1024;

typedef ByteArray<kPathCapacity> PathBuffer;

// strerror_r comes in two flavours; these pick the text from either.
inline const char* errorPick(int result, const char* buffer)
{
    // The int flavour returns 0 and leaves the text in buffer; any other result falls back to a
    // fixed text.
    return result == 0 ? buffer : "Unknown error";
}
inline const char* errorPick(const char* result, const char*)
{
    // The pointer flavour returns the text directly, which need not lie in buffer.
    return result;
}

CString systemText(int err)
{
    char buffer[1024];
    // Starts as an empty string, so the result is "" if the int flavour reports success without
    // writing.
    buffer[0] = 0;
    return CString(errorPick(strerror_r(err, buffer, sizeof(buffer)), buffer));
}

// Builds "dir/name" in fixed storage. A path that does not fit is refused
// (ENAMETOOLONG): working on a cut path could touch an unrelated file.
bool joinPath(PathBuffer& out, const char* dir, const char* name)
{
    // n is treated as the full length the text needed: a 1000-character dir and a 30-character
    // name give 1031, which is at least 1024, so the join is refused.
    int n = out.Format("%s%c%s", dir, '/', name);
    if (n < 0 || n >= kPathCapacity) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool copyPath(PathBuffer& out, const char* path)
{
    // out is filled even when the path is refused, so ForceDirectories can still quote it in its
    // message.
    if (strlen(path) >= size_t(kPathCapacity)) {
        out.Set(path, 0);
        errno = ENAMETOOLONG;
        return false;
    }
    out.Set(path, 0);
    return true;
}

bool isDots(const char* name)
{
    // True only for "." and ".."; names such as ".hidden" or "..." pass.
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// The later of the last '/' and the last '\', or null.
const char* lastSeparator(const char* path)
{
    // Both separator styles count: for "a/b\c" the result points at the backslash.
    const char* slash = strrchr(path, '/');
    const char* back = strrchr(path, '\\');
    if (!slash)
        return back;
    if (!back)
        return slash;
    return slash > back ? slash : back;
}

FILE* openStream(const char* path, const char* mode)
{
    // "e": close-on-exec, so processes the daemon starts do not inherit the file.
    std::string m(mode);
    m += 'e';
    return fopen(path, m.c_str());
}

// stat follows links, so a link to a folder counts as a folder.
bool pathIsFolder(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links, so a dangling link still counts; RenameBak relies on this so it
// never picks the name of any existing entry.
bool entryExists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// Makes one folder level. An existing folder is success, and EEXIST from mkdir (another process
// won the race) falls through to the final check.
bool createDirectory(const char* path, mode_t mode, bool exactMode)
{
    if (!path) {
        errno = EINVAL;
        return false;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        if (mkdir(path, mode) != 0) {
            if (errno != EEXIST)
                return false;
        } else if (exactMode) {
            // Set the mode on the folder just made, never through a link put in its place.
            int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return false;
            int rc = fchmod(fd, mode);
            int err = errno;
            close(fd);
            if (rc != 0) {
                errno = err;
                return false;
            }
        }
    } else if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    // The last stat confirms a folder really stands at the path, even if something else was
    // created there between the calls.
    if (stat(path, &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// Creates every prefix that ends at a separator, then the whole path: "/var/app/logs" creates
// "/var", "/var/app" and "/var/app/logs".
bool makePath(const char* path, mode_t mode, bool exactMode)
{
    if (!path) {
        errno = EINVAL;
        return false;
    }
    std::string copy(path);
    size_t rest = 0;
    while (rest < copy.size()) {
        size_t sep = copy.find('/', rest);
        // A backslash is searched for only when no '/' remains after rest.
        if (sep == std::string::npos)
            sep = copy.find('\\', rest);
        if (sep == std::string::npos)
            break;
        // sep == rest means an empty component, as for a leading '/' or a doubled "//", and
        // creates nothing.
        if (sep != rest) {
            if (!createDirectory(copy.substr(0, sep).c_str(), mode, exactMode))
                return false;
            // The separator just used becomes '/', so later prefixes pass '/' to mkdir.
            copy[sep] = '/';
        }
        rest = sep + 1;
    }
    return createDirectory(copy.c_str(), mode, exactMode);
}

bool moveFile(const char* from, const char* to)
{
    if (!from || !to) {
        errno = EINVAL;
        return false;
    }
    // rename fails with EXDEV across file systems; only then is the file copied and the source
    // removed.
    if (rename(from, to) == 0)
        return true;
    if (errno != EXDEV)
        return false;
    // The source goes only once the copy is known to be complete.
    if (!FileSystem::CopyFile(from, to))
        return false;
    return remove(from) == 0;
}

// Keeps the permission and special bits (07777) and ORs in bits: mode 0640 with 0444 becomes 0644.
// Returns -1 when path is null or stat fails, otherwise chmod's result.
int addPermission(const char* path, mode_t bits)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return -1;
    return chmod(path, (st.st_mode & 07777) | bits);
}

// Creates a folder and any missing parents from the top down, writing a message to error on
// failure.
bool forceDirectories(const char* path, CString& error)
{
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        error.Format("path %s is not a directory", path);
        return false;
    }
    // Only a missing entry is created; any other stat failure, such as EACCES, stops here.
    if (errno != ENOENT) {
        int err = errno;
        error.Format("could not read information for directory %s: errno %i, %s", path, err,
                     systemText(err).m_text);
        return false;
    }
    // For "/a/b" with "/a" missing, the recursion reaches "/a", whose parent "" is skipped, makes
    // "/a", then returns to make "/a/b".
    if (const char* slash = strrchr(path, '/')) {
        std::string parent(path, size_t(slash - path));
        // An empty parent is the root, which exists.
        if (!parent.empty() && parent.size() != strlen(path) && !forceDirectories(parent.c_str(), error))
            return false;
    }
    // The mode is reduced by the umask; EEXIST is accepted because another process may have
    // created the folder since the stat above.
    if (mkdir(path, 0777) != 0 && errno != EEXIST) {
        error.Format("could not create directory %s: %s", path, systemText(errno).m_text);
        return false;
    }
    if (stat(path, &st) != 0) {
        error.Format("could not read information for directory %s: %s", path, systemText(errno).m_text);
        return false;
    }
    if (S_ISDIR(st.st_mode))
        return true;
    error.Format("path %s is not a directory", path);
    return false;
}

} // namespace

// ---------------------------------------------------------------------------
// DiskFile

DiskFile::DiskFile() : m_file(nullptr)
{
}

// Closes the stream if Close has not already cleared it.
DiskFile::~DiskFile()
{
    if (m_file)
        fclose(m_file);
}

// Each mode has an fopen text and matching open flags; the flags are used only with noFollow, and
// any mode value not listed appends.
bool DiskFile::Open(const char* path, EOpenMode mode, bool noFollow)
{
    // A second open must not leak the stream held so far.
    if (m_file) {
        fclose(m_file);
        m_file = nullptr;
    }
    if (!path) {
        errno = EINVAL;
        return false;
    }
    const char* text;
    int flags;
    switch (int(mode)) {
    case omRead:
        text = "rb";
        flags = O_RDONLY;
        break;
    case omReadWrite:
        text = "rb+";
        flags = O_RDWR;
        break;
    case omWrite:
        text = "wb";
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case omWriteRead:
        text = "w+b";
        flags = O_RDWR | O_CREAT | O_TRUNC;
        break;
    default:
        text = "ab";
        flags = O_WRONLY | O_CREAT | O_APPEND;
        break;
    }
    // Without noFollow, fopen follows a link at path like any other open.
    if (!noFollow) {
        m_file = openStream(path, text);
        return m_file != nullptr;
    }
    // O_NOFOLLOW makes the open fail when the last component of path is a link; files made here
    // get 0666 reduced by the umask.
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    // fdopen takes over fd; if it fails, fd is closed here and errno is put back because close may
    // change it.
    m_file = fdopen(fd, text);
    if (!m_file) {
        int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    return true;
}

// soCurrent and soEnd map to their whence values, any other origin to SEEK_SET; fseeko with off_t
// allows offsets past 2 GiB where off_t is 64 bits.
bool DiskFile::Seek(long long offset, ESeekOrigin origin)
{
    if (!m_file)
        return false;
    int whence = SEEK_SET;
    if (origin == soCurrent)
        whence = SEEK_CUR;
    else if (origin == soEnd)
        whence = SEEK_END;
    return fseeko(m_file, off_t(offset), whence) == 0;
}

// Returns -1 when no stream is open, otherwise ftello's value.
long long DiskFile::Position()
{
    if (!m_file)
        return -1;
    return (long long)ftello(m_file);
}

// Returns the count read, which is short at the end or on an error; Eof and Error tell which. A
// missing stream, null buffer or non-positive size gives 0.
long long DiskFile::Read(void* buffer, long long size)
{
    if (!m_file || !buffer || size <= 0)
        return 0;
    return (long long)fread(buffer, 1, size_t(size), m_file);
}

long long DiskFile::Write(const void* data, long long size)
{
    if (!m_file || !data || size <= 0)
        return 0;
    return (long long)fwrite(data, 1, size_t(size), m_file);
}

// fgets takes an int count, so sizes above INT_MAX are clamped. Returns buffer, or null at the
// end, on error or with bad arguments.
char* DiskFile::ReadLine(char* buffer, long long size)
{
    if (!m_file || !buffer || size <= 0)
        return nullptr;
    int n = size > INT_MAX ? INT_MAX : int(size);
    return fgets(buffer, n, m_file);
}

// Returns vfprintf's count, negative on failure, or -1 when there is no stream or format.
int DiskFile::Print(const char* format, ...)
{
    if (!m_file || !format)
        return -1;
    va_list args;
    va_start(args, format);
    int n = vfprintf(m_file, format, args);
    va_end(args);
    return n;
}

bool DiskFile::Eof()
{
    return m_file && feof(m_file) != 0;
}

bool DiskFile::Error()
{
    return m_file && ferror(m_file) != 0;
}

// The C standard requires setvbuf before any other operation on the stream, so this belongs right
// after Open.
bool DiskFile::SetWriteBuffer(int size)
{
    if (!m_file || size <= 0)
        return false;
    return setvbuf(m_file, nullptr, _IOFBF, size_t(size)) == 0;
}

bool DiskFile::Flush()
{
    return m_file && fflush(m_file) == 0;
}

// On failure error holds the system text; with no stream it is the EBADF text.
bool DiskFile::Sync(CString& error)
{
    if (!m_file) {
        error = systemText(EBADF);
        return false;
    }
    // Data still in the stream's buffer would not reach the disk otherwise.
    if (fflush(m_file) != 0 || fsync(fileno(m_file)) != 0) {
        error = systemText(errno);
        return false;
    }
    return true;
}

// The pointer is cleared whatever fclose returns, so the destructor never closes the stream again.
bool DiskFile::Close()
{
    if (!m_file)
        return false;
    int rc = fclose(m_file);
    m_file = nullptr;
    return rc != 0;
}

// ---------------------------------------------------------------------------
// FileSystem

CString FileSystem::GetSystemConfigPath()
{
    // The support folder path from SystemPaths.
    return CString(SystemPaths::path(SystemPath::SupportFolder).c_str());
}

// Regular files only; stat follows links, and a folder gives false.
bool FileSystem::FileExists(const char* path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool FileSystem::DirectoryExists(const char* path)
{
    return path && pathIsFolder(path);
}

// -1 on a null path or a failed stat.
long long FileSystem::FileSize(const char* path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return -1;
    return (long long)st.st_size;
}

// On POSIX, remove also deletes an empty folder.
bool FileSystem::DeleteFile(const char* path)
{
    return path && remove(path) == 0;
}

bool FileSystem::MoveFile(const char* from, const char* to)
{
    return moveFile(from, to);
}

// Copies in kCopyChunk pieces until a short read: a 120000-byte file is read as 51200, 51200 and
// 17600 bytes. On failure errno keeps the first error, or EIO.
bool FileSystem::CopyFile(const char* from, const char* to)
{
    if (!from || !to) {
        errno = EINVAL;
        return false;
    }
    FILE* in = openStream(from, "rb");
    if (!in)
        return false;
    // Opening the destination empties it: copying a file onto itself would lose it.
    struct stat stIn, stOut;
    // The same device and inode means from and to name one file, even through different paths or
    // links.
    if (fstat(fileno(in), &stIn) == 0 && stat(to, &stOut) == 0 && stIn.st_dev == stOut.st_dev &&
        stIn.st_ino == stOut.st_ino) {
        fclose(in);
        errno = EINVAL;
        return false;
    }
    FILE* out = openStream(to, "wb");
    if (!out) {
        // errno is saved because fclose may change it.
        int err = errno;
        fclose(in);
        errno = err;
        return false;
    }
    std::vector<char> chunk(kCopyChunk);
    bool ok = true;
    int err = 0;
    for (;;) {
        size_t n = fread(chunk.data(), 1, kCopyChunk, in);
        if (n > 0 && fwrite(chunk.data(), 1, n, out) != n) {
            ok = false;
            err = errno;
            break;
        }
        if (n < kCopyChunk) {
            // A short read is the end only when the stream says so.
            if (ferror(in) || !feof(in)) {
                ok = false;
                err = errno ? errno : EIO;
            }
            break;
        }
    }
    // Buffered data meets its write error only here.
    if (fclose(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    fclose(in);
    if (!ok)
        errno = err ? err : EIO;
    return ok;
}

bool FileSystem::CreateDirectory(const char* path)
{
    // One level, mode 0775 reduced by the umask.
    return createDirectory(path, 0775, false);
}

bool FileSystem::MakePath(const char* path)
{
    // Every missing level gets 0775 reduced by the umask.
    return makePath(path, 0775, false);
}

bool FileSystem::MakePath(const char* path, mode_t mode)
{
    // Keeps only permission and special bits and applies them exactly to each folder it creates;
    // folders that already exist keep their mode.
    return makePath(path, mode & 07777, true);
}

// Creates the folder that holds a file path: "logs/app/x.log" makes "logs/app".
bool FileSystem::MakeBasePath(const char* path)
{
    if (!path) {
        errno = EINVAL;
        return false;
    }
    PathBuffer base;
    if (!copyPath(base, path))
        return false;
    const char* sep = lastSeparator(base.Str());
    // A bare name lives in the current folder, which exists.
    if (!sep)
        return true;
    // Cuts the copy at its last separator.
    base.Str()[sep - base.Str()] = 0;
    const char* b = base.Str();
    // "/x" leaves "", the root; ".", ".." and existing folders need nothing.
    if (b[0] == 0 || strcmp(b, ".") == 0 || strcmp(b, "..") == 0 || pathIsFolder(b))
        return true;
    return MakePath(b);
}

// Deletes a folder's entries but keeps the folder. Without recursive, a non-empty subfolder fails
// to be removed and is reported; with it, subfolders are emptied but kept. A null or unopenable
// folder counts as success, and only the first error message is written.
bool FileSystem::CleanDirectory(const char* dir, CString& error, bool recursive)
{
    if (!dir)
        return true;
    DIR* d = opendir(dir);
    if (!d)
        return true;
    bool ok = true;
    while (struct dirent* entry = readdir(d)) {
        if (isDots(entry->d_name))
            continue;
        PathBuffer path;
        bool failed = false;
        if (!joinPath(path, dir, entry->d_name)) {
            failed = true;
        } else {
            struct stat st;
            // lstat: a link to a folder is removed as a link, its target is never emptied.
            if (recursive && lstat(path.Str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                if (!CleanDirectory(path.Str(), error, true))
                    ok = false;
                continue;
            }
            failed = remove(path.Str()) != 0;
        }
        if (failed) {
            int err = errno;
            ok = false;
            if (error.IsEmpty())
                error.Format("could not delete %s: %s", path.Str(), systemText(err).m_text);
        }
    }
    closedir(d);
    return ok;
}

// Points into path just after its last separator: "dir/a.txt" gives "a.txt", "dir/" gives "".
const char* FileSystem::BaseFileName(const char* path)
{
    if (!path)
        return path;
    const char* sep = lastSeparator(path);
    return sep ? sep + 1 : path;
}

// Adds read for owner, group and others.
int FileSystem::SetReadPermission(const char* path)
{
    return addPermission(path, 0444);
}

// Adds execute for owner, group and others.
int FileSystem::FixExecPermission(const char* path)
{
    return addPermission(path, 0111);
}

// An empty result when the path does not fit 1024 bytes or getcwd fails; ExpandFileName relies on
// that.
CString FileSystem::GetCurrentDirectory()
{
    char buffer[1024];
    if (!getcwd(buffer, sizeof(buffer)))
        return CString("");
    return CString(buffer);
}

bool FileSystem::RemoveDirectory(const char* path)
{
    // rmdir removes only an empty folder.
    return path && rmdir(path) == 0;
}

// Deletes depth first and goes on after failures, so as much as possible goes; the folder itself
// is then removed. An unopenable folder is still passed to rmdir. Only the first error message is
// written.
bool FileSystem::DeleteDirectoryWithContent(const char* dir, CString& error)
{
    if (!dir) {
        errno = EINVAL;
        return false;
    }
    bool ok = true;
    if (DIR* d = opendir(dir)) {
        while (struct dirent* entry = readdir(d)) {
            if (isDots(entry->d_name))
                continue;
            PathBuffer path;
            bool failed = false;
            if (!joinPath(path, dir, entry->d_name)) {
                failed = true;
            } else {
                struct stat st;
                // A link to a folder is removed as a link; its target stays.
                if (lstat(path.Str(), &st) == 0 && S_ISDIR(st.st_mode))
                    failed = !DeleteDirectoryWithContent(path.Str(), error);
                else
                    failed = remove(path.Str()) != 0;
            }
            if (failed) {
                int err = errno;
                ok = false;
                if (error.IsEmpty())
                    error.Format("could not delete %s: %s", path.Str(), systemText(err).m_text);
            }
        }
        closedir(d);
    }
    if (rmdir(dir) != 0) {
        int err = errno;
        ok = false;
        if (error.IsEmpty())
            error = systemText(err);
    }
    return ok;
}

bool FileSystem::DeleteDirectory(const char* path)
{
    if (!path) {
        errno = EINVAL;
        return false;
    }
    // An empty folder is removed at once.
    if (rmdir(path) == 0)
        return true;
    if (DIR* d = opendir(path)) {
        while (struct dirent* entry = readdir(d)) {
            if (isDots(entry->d_name))
                continue;
            // A visible entry means the folder is kept: rmdir fails again. A folder holding only
            // dot-named entries, such as ".cache", is deleted with them.
            if (entry->d_name[0] != '.') {
                closedir(d);
                return rmdir(path) == 0;
            }
        }
        closedir(d);
    }
    CString ignored;
    if (DeleteDirectoryWithContent(path, ignored))
        return true;
    return rmdir(path) == 0;
}

bool FileSystem::DirEmpty(const char* path)
{
    // A null or unopenable path counts as empty.
    DIR* d = path ? opendir(path) : nullptr;
    if (!d)
        return true;
    bool empty = true;
    while (struct dirent* entry = readdir(d)) {
        if (!isDots(entry->d_name)) {
            empty = false;
            break;
        }
    }
    closedir(d);
    return empty;
}

bool FileSystem::ForceDirectories(const char* path, CString& error)
{
    // error is cleared first, so any text in it after a call comes from this call.
    error = "";
    if (!path) {
        error.Format("could not create directory %s: %s", "", systemText(EINVAL).m_text);
        return false;
    }
    PathBuffer copy;
    if (!copyPath(copy, path)) {
        error.Format("could not create directory %s: %s", copy.Str(), systemText(ENAMETOOLONG).m_text);
        return false;
    }
    NormalizePathSeparators(copy.Str());
    int length = copy.Length();
    // One trailing '/' is dropped, "a\b\" becoming "a/b"; a length of 1 keeps "/".
    if (length > 1 && copy.Str()[length - 1] == '/')
        copy.Str()[length - 1] = 0;
    return forceDirectories(copy.Str(), error);
}

bool FileSystem::SetCurrentDirectory(const char* path)
{
    return path && chdir(path) == 0;
}

void FileSystem::NormalizePathSeparators(char* path)
{
    if (!path)
        return;
    // Rewrites in place, so path must be writable.
    for (char* p = path; *p; ++p) {
        if (*p == '\\')
            *p = '/';
    }
}

bool FileSystem::SameFilename(const char* a, const char* b)
{
    // Byte comparison, so case matters; two null paths are equal, one null is not.
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

// Only a "~/" prefix is expanded; "~" alone and "~user/x" come back unchanged, as does everything
// when no home is found.
CString FileSystem::ExpandHomePath(const char* path)
{
    if (!path)
        return CString("");
    if (path[0] != '~' || path[1] != '/')
        return CString(path);
    std::string home;
    const char* env = getenv("HOME");
    if (env && *env) {
        home = env;
    } else {
        // sysconf may return -1, so a 16384-byte buffer is the fall-back.
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
        struct passwd pw;
        struct passwd* found = nullptr;
        if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    if (home.empty())
        return CString(path);
    // HOME "/home/u" with "~/d" gives "/home/u/d"; HOME "/" gives "/d" with no doubled slash.
    const char* format = home.back() == '/' ? "%s%s" : "%s/%s";
    CString result;
    result.Format(format, home.c_str(), path + 2);
    return result;
}

CString FileSystem::ExpandFileName(const char* name)
{
    // Null, empty and absolute names are returned unchanged.
    if (!name || name[0] == 0 || name[0] == '/')
        return CString(name);
    CString cwd = GetCurrentDirectory();
    // Without a known current folder the name would wrongly become one under the root.
    if (cwd.IsEmpty())
        return CString(name);
    // One leading "./" is dropped; "../x" stays, giving "cwd/../x".
    if (name[0] == '.' && name[1] == '/')
        name += 2;
    CString result;
    result.Format("%s/%s", cwd.m_text, name);
    return result;
}

// Asks the proc links for the program's own path, then falls back to argv0 made absolute against
// the current folder.
CString FileSystem::GetExeFileName(const char* argv0)
{
    const char* links[] = {"/proc/self/exe", "/proc/curproc/file"};
    for (const char* link : links) {
        char buffer[1025];
        ssize_t n = readlink(link, buffer, 1024);
        // readlink does not terminate, and a full buffer may hold a cut path.
        if (n > 0 && n <= 1023) {
            buffer[n] = 0;
            return CString(buffer);
        }
    }
    return ExpandFileName(argv0);
}

CString FileSystem::MakeExtendedPath(const char* path, bool)
{
    // The path is returned as given; the flag is not used.
    return CString(path);
}

bool FileSystem::ReservedChar(char c)
{
    // The unsigned cast keeps bytes from 128 up, as in UTF-8, from counting as control characters.
    if ((unsigned char)c < 32)
        return true;
    switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
        return true;
    default:
        return false;
    }
}

// Reserved characters become '_', or '/' when slashes are allowed and c is a slash or backslash;
// trailing spaces and dots go; a device name gets a leading '_'. "a:b. " becomes "a_b", "aux.txt"
// becomes "_aux.txt".
CString FileSystem::MakeValidFilename(const char* name, bool allowSlashes)
{
    if (!name)
        return CString("");
    std::string s(name);
    for (char& c : s) {
        if (!ReservedChar(c))
            continue;
        if (allowSlashes && (c == '/' || c == '\\'))
            c = '/';
        else
            c = '_';
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    for (int i = 0; RESERVED_DEVICE_NAMES[i]; ++i) {
        size_t len = strlen(RESERVED_DEVICE_NAMES[i]);
        if (s.size() >= len && strncasecmp(s.c_str(), RESERVED_DEVICE_NAMES[i], len) == 0 &&
            (s.size() == len || s[len] == '.')) {
            s.insert(0, "_");
            break;
        }
    }
    return CString(s.c_str());
}

// Returns dir/name when no regular file is there, otherwise inserts ".duplicateN" before the
// extension with the first free N: "a.txt" becomes "a.duplicate1.txt", ".bashrc" becomes
// ".bashrc.duplicate1".
CString FileSystem::MakeUniqueFilename(const char* dir, const char* name)
{
    if (!dir)
        dir = "";
    if (!name)
        name = "";
    CString candidate;
    candidate.Format("%s%c%s", dir, '/', name);
    if (!FileExists(candidate.m_text))
        return candidate;

    std::string stem(name);
    std::string ext;
    const char* dot = strrchr(name, '.');
    if (dot && dot != name) {
        stem.assign(name, size_t(dot - name));
        ext = dot;
        // A par2 volume keeps its whole suffix: "x.vol03+04.par2" has stem "x" and becomes
        // "x.duplicate1.vol03+04.par2".
        if (strcasecmp(dot, ".par2") == 0) {
            size_t vol = stem.rfind('.');
            if (vol != std::string::npos && vol > 0 && strncasecmp(stem.c_str() + vol, ".vol", 4) == 0) {
                ext = std::string(name + vol);
                stem.resize(vol);
            }
        }
    }
    for (int n = 1; n < INT_MAX; ++n) {
        if (ext.empty())
            candidate.Format("%s%c%s.duplicate%d", dir, '/', stem.c_str(), n);
        else
            candidate.Format("%s%c%s.duplicate%d%s", dir, '/', stem.c_str(), n, ext.c_str());
        if (!FileExists(candidate.m_text))
            break;
    }
    return candidate;
}

// "/d/a.log" with ext "bak" becomes "/d/a.bak" when replaceExt is set, otherwise "/d/a.log.bak";
// if taken, "/d/a.2.bak", "/d/a.3.bak" and so on, then the file is moved there.
bool FileSystem::RenameBak(const char* path, const char* ext, bool replaceExt, CString& newName)
{
    if (!path || !ext) {
        errno = EINVAL;
        return false;
    }
    PathBuffer base;
    if (!copyPath(base, path))
        return false;
    if (replaceExt) {
        // Only a '.' of the last component: one in a folder name would move the file elsewhere.
        char* dot = strrchr(base.Str(), '.');
        const char* sep = lastSeparator(base.Str());
        if (dot && (!sep || dot > sep))
            *dot = 0;
    }
    newName.Format("%s.%s", base.Str(), ext);
    for (int n = 2; entryExists(newName.m_text) && n < INT_MAX; ++n)
        newName.Format("%s.%i.%s", base.Str(), n, ext);
    return moveFile(path, newName.m_text);
}

CString FileSystem::GetLastErrorMessage()
{
    // Reads errno, so it must come before any call that may change it.
    return systemText(errno);
}

long long FileSystem::FreeDiskSize(const char* path)
{
    struct statvfs vfs;
    if (!path || statvfs(path, &vfs) != 0)
        return -1;
    // Fragment size times the blocks free for unprivileged use; -1 on a null path or failure.
    return (long long)vfs.f_frsize * (long long)vfs.f_bavail;
}

bool FileSystem::TruncateFile(const char* path, int length)
{
    // truncate also lengthens a file, with zero bytes.
    return path && truncate(path, off_t(length)) == 0;
}

// Sets a file to size bytes, keeping it if it exists. truncate is tried first; if the size then
// differs, the file is emptied and written in kCopyChunk blocks of the character '0', such as
// 51200, 51200, 17600 for 120000. The bool argument is not used.
bool FileSystem::AllocateFile(const char* path, long long size, bool, CString& error)
{
    error = "";
    if (!path || size < 0) {
        error = systemText(EINVAL);
        return false;
    }
    FILE* f = openStream(path, "ab");
    if (!f) {
        error = systemText(errno);
        return false;
    }
    fclose(f);
    if (truncate(path, off_t(size)) == 0 && FileSize(path) == size)
        return true;

    if (truncate(path, 0) != 0) {
        error = systemText(errno);
        return false;
    }
    f = openStream(path, "ab");
    if (!f) {
        error = systemText(errno);
        return false;
    }
    std::vector<char> filler(kCopyChunk, '0');
    long long left = size;
    bool ok = true;
    while (left > 0) {
        size_t n = left < (long long)filler.size() ? size_t(left) : filler.size();
        if (fwrite(filler.data(), 1, n, f) != n) {
            ok = false;
            break;
        }
        left -= (long long)n;
    }
    if (fclose(f) != 0)
        ok = false;
    if (!ok)
        error = systemText(errno);
    return ok && FileSize(path) == size;
}

// Reads 8192 bytes at a time to the end. Beyond INT_MAX - 1 bytes it stops with EFBIG, keeping
// room for the terminator in the int length.
bool FileSystem::LoadFileIntoBuffer(const char* path, CharBuffer& buffer, bool terminate)
{
    if (!path)
        return false;
    FILE* f = openStream(path, "rb");
    if (!f)
        return false;
    // Read to the end rather than trust the size: files may change or report none.
    std::vector<char> data;
    char chunk[8192];
    bool ok = true;
    for (;;) {
        size_t n = fread(chunk, 1, sizeof(chunk), f);
        data.insert(data.end(), chunk, chunk + n);
        if (n < sizeof(chunk)) {
            ok = !ferror(f);
            break;
        }
        if (data.size() >= size_t(INT_MAX - 1)) {
            errno = EFBIG;
            ok = false;
            break;
        }
    }
    fclose(f);
    if (!ok)
        return false;
    if (terminate)
        data.push_back(0);
    buffer.Set(data.data(), int(data.size()));
    return true;
}

bool FileSystem::SaveBufferIntoFile(const char* path, const char* data, int length)
{
    // A null data is allowed only with length 0, which leaves an empty file.
    if (!path || length < 0 || (!data && length > 0))
        return false;
    FILE* f = openStream(path, "wb");
    if (!f)
        return false;
    bool ok = length == 0 || fwrite(data, 1, size_t(length), f) == size_t(length);
    // A buffered write error shows only at fclose, so it counts too.
    if (fclose(f) != 0)
        ok = false;
    return ok;
}

bool FileSystem::FlushFileBuffers(int fd, CString& error)
{
    if (fsync(fd) != 0) {
        error = systemText(errno);
        return false;
    }
    return true;
}

// Syncs the folder holding path, so a new or renamed entry there reaches the disk: "/a/b.txt"
// gives "/a", "b.txt" gives ".", "/b" gives "/".
bool FileSystem::FlushDirBuffers(const char* path, CString& error)
{
    if (!path) {
        error = systemText(EINVAL);
        return false;
    }
    std::string dir(path);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
        dir = ".";
    else if (slash == 0)
        dir = "/";
    else
        dir.resize(slash);
    int fd = open(dir.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = systemText(errno);
        return false;
    }
    bool ok = FlushFileBuffers(fd, error);
    close(fd);
    return ok;
}

// ---------------------------------------------------------------------------
// DirBrowser

DirBrowser::DirBrowser(const char* path) : m_dir(path ? opendir(path) : nullptr), m_entry(nullptr)
{
}

DirBrowser::~DirBrowser()
{
    // The stream from the constructor is closed here, or never if it failed to open.
    if (m_dir)
        closedir(m_dir);
}

// Skips "." and ".."; a name stays valid only until the next call, since readdir may reuse its
// storage.
const char* DirBrowser::Next()
{
    while (const char* name = InternNext()) {
        if (!isDots(name))
            return name;
    }
    return nullptr;
}

// Raw entries, dots included; m_entry keeps the last one read, null once the folder is done.
const char* DirBrowser::InternNext()
{
    if (!m_dir)
        return nullptr;
    m_entry = readdir(m_dir);
    return m_entry ? m_entry->d_name : nullptr;
}

bool FileSystem::ReplaceFileContents(const char* path, const std::string& text, mode_t mode)
{
    const std::string temporary = std::string(path) + ".new";
    // A temporary left by a crash may carry another mode: it is made anew.
    ::unlink(temporary.c_str());
    // O_EXCL with O_NOFOLLOW refuses anything still at the temporary name, a link included,
    // instead of writing through it.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return false;
    // fchmod sets mode exactly, since the open's mode is reduced by the umask; fsync puts the data
    // on disk before the rename makes it visible.
    bool written = ::fchmod(fd, mode) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
    // errno of the write steps is saved before close may change it.
    int err = errno;
    written = ::close(fd) == 0 && written;
    if (written && ::rename(temporary.c_str(), path) == 0) {
        CString syncError;
        // Makes the rename itself durable; a failure here does not change the result.
        FlushDirBuffers(path, syncError);
        return true;
    }
    // When the writes succeeded, the failure was the rename, so its errno is the one returned.
    if (written)
        err = errno;
    ::unlink(temporary.c_str());
    errno = err;
    return false;
}

// write may take only part of the text, so it loops until all bytes are written and retries when a
// signal interrupts it with EINTR.
bool FileSystem::WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}
