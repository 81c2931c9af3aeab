#pragma once

#include "util/nstring.h"

#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/types.h>

// One open file over a stdio stream. Every stream it opens is close-on-exec, so
// child processes of the daemon never inherit it.
class DiskFile {
public:
    // Fixed underlying type: callers may pass any number, which counts as omAppend.
    enum EOpenMode : int {
        omRead = 0,      // "rb"
        omReadWrite = 1, // "rb+"
        omWrite = 2,     // "wb"
        omWriteRead = 3, // "w+b"
        omAppend = 4     // "ab", also for any other value
    };
    enum ESeekOrigin : int {
        soSet = 0, // also for any other value
        soCurrent = 1,
        soEnd = 2
    };

    DiskFile();
    ~DiskFile();
    DiskFile(const DiskFile&) = delete;
    DiskFile& operator=(const DiskFile&) = delete;

    // True when the open succeeded. A stream already held is closed first.
    // noFollow: a symbolic link as the last path component makes the open fail.
    bool Open(const char* path, EOpenMode mode, bool noFollow = false);

    // The operations below expect an open stream; without one they fail
    // (false, -1, 0 or null).
    bool Seek(long long offset, ESeekOrigin origin);
    long long Position();
    long long Read(void* buffer, long long size);
    long long Write(const void* data, long long size);
    // One line of at most size-1 characters, newline kept; null at the end or on error.
    char* ReadLine(char* buffer, long long size);
    int Print(const char* format, ...) NSTRING_PRINTF(2, 3);
    bool Eof();
    bool Error();
    bool SetWriteBuffer(int size);
    bool Flush();
    // Flushes the stream and forces the file's data to the disk; on failure
    // error holds the system's text.
    bool Sync(CString& error);
    // Note the inverted result: true only when the close reported an error;
    // false when nothing was open or the close succeeded.
    bool Close();

    bool IsOpen() const { return m_file != nullptr; }

private:
    FILE* m_file;
};

class FileSystem {
public:
    // The daemon's support folder, "/Library/Application Support/Velmora",
    // inside PELLORIX_ROOT when that is set.
    static CString GetSystemConfigPath();

    static bool FileExists(const char* path);      // a regular file (links followed)
    static bool DirectoryExists(const char* path); // a folder (links followed)
    static long long FileSize(const char* path);   // -1 when it cannot be examined
    static bool DeleteFile(const char* path);      // a file, a link or an empty folder
    // Rename; across file systems copy and remove the source, which stays when
    // the copy fails.
    static bool MoveFile(const char* from, const char* to);
    // False on any read or write error; the destination gets default permissions.
    static bool CopyFile(const char* from, const char* to);
    // Creates one folder with mode 0775 (the umask applies); true when the path
    // is a folder afterwards.
    static bool CreateDirectory(const char* path);
    // Creates the folder and every missing parent with mode 0775 (the umask applies).
    static bool MakePath(const char* path);
    // The same, but every folder it creates gets exactly this mode, whatever the umask.
    static bool MakePath(const char* path, mode_t mode);
    // Creates the folder that is to hold the file path.
    static bool MakeBasePath(const char* path);
    // Removes the entries of dir (recursive: also empties subfolders, which
    // stay); error keeps the first failure's text. A missing folder counts as clean.
    static bool CleanDirectory(const char* dir, CString& error, bool recursive);
    // The text after the last '/' or '\'; a pointer into path.
    static const char* BaseFileName(const char* path);
    // mode | 0444; -1 when the path cannot be examined, else chmod's result.
    static int SetReadPermission(const char* path);
    // mode | 0111; -1 when the path cannot be examined, else chmod's result.
    static int FixExecPermission(const char* path);
    // The current folder; the empty text when it cannot be read into 1024 bytes.
    static CString GetCurrentDirectory();

    static bool RemoveDirectory(const char* path);
    static bool DeleteDirectoryWithContent(const char* dir, CString& error);
    static bool DeleteDirectory(const char* path);
    static bool DirEmpty(const char* path);
    static bool ForceDirectories(const char* path, CString& error);
    static bool SetCurrentDirectory(const char* path);
    static void NormalizePathSeparators(char* path);
    static bool SameFilename(const char* a, const char* b);
    static CString ExpandHomePath(const char* path);
    static CString ExpandFileName(const char* name);
    static CString GetExeFileName(const char* argv0);
    static CString MakeExtendedPath(const char* path, bool unused = false);
    static bool ReservedChar(char c);
    static CString MakeValidFilename(const char* name, bool allowSlashes);
    static CString MakeUniqueFilename(const char* dir, const char* name);
    static bool RenameBak(const char* path, const char* ext, bool replaceExt, CString& newName);
    static CString GetLastErrorMessage();
    static long long FreeDiskSize(const char* path);
    static bool TruncateFile(const char* path, int length);
    static bool AllocateFile(const char* path, long long size, bool unused, CString& error);
    static bool LoadFileIntoBuffer(const char* path, CharBuffer& buffer, bool terminate);
    static bool SaveBufferIntoFile(const char* path, const char* data, int length);
    // Writes all of text to the descriptor, retrying short and interrupted writes.
    static bool WriteAll(int fd, const std::string& text);
    // Writes text to "<path>.new", created afresh with exactly mode, and
    // renames it over path: path holds either its old contents or all of text.
    // False (errno set) when any step fails; the temporary is then removed.
    static bool ReplaceFileContents(const char* path, const std::string& text, mode_t mode);
    static bool FlushFileBuffers(int fd, CString& error);
    static bool FlushDirBuffers(const char* path, CString& error);
};

// Iterates over the entries of one folder in the order the system lists them.
class DirBrowser {
public:
    explicit DirBrowser(const char* path);
    ~DirBrowser();
    DirBrowser(const DirBrowser&) = delete;
    DirBrowser& operator=(const DirBrowser&) = delete;

    // The next entry's name without "." and ".."; null at the end or when the
    // folder could not be opened. Valid until the next call.
    const char* Next();
    // The same with "." and "..".
    const char* InternNext();

private:
    DIR* m_dir;
    struct dirent* m_entry;
};

// Null-terminated list of names that MakeValidFilename prefixes with '_'.
extern const char* const RESERVED_DEVICE_NAMES[];
