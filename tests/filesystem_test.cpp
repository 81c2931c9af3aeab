/*
 * Runs DiskFile, FileSystem and DirBrowser against real files in scratch folders. Each test builds
 * its files and folders in a TempDir, calls the code under test, and then checks the disk with raw
 * POSIX calls, so a fault in the tested code cannot hide itself. The helpers use lstat, which sees
 * a link itself rather than its target. Tests that need a second file system, or /dev/full on
 * another device, skip when the machine has none.
 */
#include "util/filesystem.h"

#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int modeOf(const std::string& path)
{
    // lstat reads a link's own mode, not its target's. The mask 07777 keeps the setuid, setgid and
    // sticky bits along with the permissions, and -1 means the path could not be examined.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

bool exists(const std::string& path)
{
    struct stat st;
    // A dangling link counts as existing here, because lstat does not follow it.
    return lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path)
{
    struct stat st;
    // A link to a folder is not a folder here.
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string text(const CString& s)
{
    // A null CString becomes "(null)", so an unset result never compares equal to an expected
    // empty string.
    return s.m_text ? std::string(s.m_text) : std::string("(null)");
}

std::string errnoText(int err)
{
    return strerror(err);
}

std::string pattern(size_t size)
{
    // Each byte depends on its position: i=0 gives 0 and i=7 gives (917+1)&0xff = 150. Zero bytes
    // are included, and a dropped or shifted block changes the content.
    std::string s(size, 0);
    for (size_t i = 0; i < size; ++i)
        s[i] = char((i * 131 + i / 7) & 0xff);
    return s;
}

// Descriptors of this process that point at path.
std::vector<int> descriptorsOf(const std::string& path)
{
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return fds;
    // Entries starting with '.' are skipped, which covers "." and "..".
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[4096];
        // readlink does not terminate the target, so one byte is kept free for the terminator
        // added below.
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        // This is an exact string comparison, so path must be written the way the kernel reports
        // the descriptor's target.
        if (path == target)
            fds.push_back(atoi(e->d_name));
    }
    closedir(d);
    return fds;
}

// A scratch folder on another file system than /tmp, for the copy fallback of
// renames. Empty path when the machine has no such place.
class OtherFsDir {
public:
    OtherFsDir(const std::string& near)
    {
        // The folder stays empty when /dev/shm or near cannot be examined, or when both are on the
        // same device.
        struct stat a, b;
        char tmpl[] = "/dev/shm/pellorix-test-XXXXXX";
        if (stat("/dev/shm", &a) != 0 || stat(near.c_str(), &b) != 0 || a.st_dev == b.st_dev)
            return;
        // mkdtemp replaces the XXXXXX in tmpl in place, and on failure m_path stays empty.
        if (mkdtemp(tmpl))
            m_path = tmpl;
    }
    ~OtherFsDir()
    {
        if (!m_path.empty()) {
            // Errors from removal are collected in ec and ignored, so the destructor never throws.
            std::error_code ec;
            std::filesystem::remove_all(m_path, ec);
        }
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// /dev/full fails every write. Renaming onto it is safe only from another file
// system (the rename then fails with EXDEV and never replaces the device).
bool devFullUsableFrom(const std::string& dir)
{
    struct stat full, here;
    // Only a character device on a different device than dir qualifies.
    return stat("/dev/full", &full) == 0 && S_ISCHR(full.st_mode) && stat(dir.c_str(), &here) == 0 &&
           full.st_dev != here.st_dev;
}

class ScopedUmask {
public:
    // umask returns the previous mask. The destructor puts it back, so later tests see the
    // process's original mask.
    explicit ScopedUmask(mode_t mask) : m_old(umask(mask)) {}
    ~ScopedUmask() { umask(m_old); }

private:
    mode_t m_old;
};

} // namespace

// ---------------------------------------------------------------------------
// DiskFile

TEST(DiskFileTest, OpenModesOnExistingAndMissingFiles)
{
    struct Case {
        int mode;
        bool existing;
        bool opens;
        std::string after; // contents after writing "XY" (and, for readable modes, reading)
    };
    // Writing "XY" in omRead leaves "abcd". omReadWrite overwrites from the start, giving "XYcd".
    // The write modes truncate first. Modes 7 and -1 behave like omAppend.
    const std::vector<Case> cases = {
        {DiskFile::omRead, true, true, "abcd"},
        {DiskFile::omReadWrite, true, true, "XYcd"},
        {DiskFile::omWrite, true, true, "XY"},
        {DiskFile::omWriteRead, true, true, "XY"},
        {DiskFile::omAppend, true, true, "abcdXY"},
        {7, true, true, "abcdXY"},  // any other mode appends
        {-1, true, true, "abcdXY"},
        {DiskFile::omRead, false, false, ""},
        {DiskFile::omReadWrite, false, false, ""},
        {DiskFile::omWrite, false, true, "XY"},
        {DiskFile::omWriteRead, false, true, "XY"},
        {DiskFile::omAppend, false, true, "XY"},
    };
    // Each case runs with and without noFollow. For a plain file the flag must change nothing.
    for (bool noFollow : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.existing ? " existing" : " missing") +
                         (noFollow ? " noFollow" : ""));
            // A new TempDir for each case keeps one case's file from making the next case's file
            // "existing".
            TempDir dir;
            std::string path = dir.file("f");
            if (c.existing) {
                ASSERT_TRUE(writeWholeFile(path, "abcd"));
            }
            DiskFile f;
            ASSERT_EQ(c.opens, f.Open(path.c_str(), DiskFile::EOpenMode(c.mode), noFollow));
            if (!c.opens) {
                // A read mode that fails on a missing file must not create it.
                EXPECT_FALSE(exists(path));
                continue;
            }
            f.Write("XY", 2);
            // Close returns false when the close succeeded.
            EXPECT_FALSE(f.Close());
            EXPECT_EQ(c.after, readWholeFile(path));
        }
    }
}

TEST(DiskFileTest, CloseReportsOnlyAFailedClose)
{
    TempDir dir;
    DiskFile f;
    // Close returns true only on a failed close. With nothing open, or after a close has already
    // happened, it returns false.
    EXPECT_FALSE(f.Close()); // nothing open
    ASSERT_TRUE(f.Open(dir.file("a").c_str(), DiskFile::omWrite));
    EXPECT_FALSE(f.Close()); // closed fine
    EXPECT_FALSE(f.IsOpen());
    EXPECT_FALSE(f.Close());

    // A close that meets a write error of buffered data reports true.
    ASSERT_TRUE(f.Open("/dev/full", DiskFile::omWrite));
    // Print reports 5 because the text only reaches the buffer. /dev/full's write error shows up
    // when Close flushes it.
    EXPECT_EQ(5, f.Print("hello"));
    EXPECT_TRUE(f.Close());
}

TEST(DiskFileTest, SeekOrigins)
{
    struct Case {
        int origin;
        long long offset;
        long long position;
    };
    // The first Read moves the position to 2. So soCurrent plus 3 gives 5, and soEnd minus 3 from
    // the 10-byte end gives 7.
    const std::vector<Case> cases = {
        {DiskFile::soSet, 3, 3},
        {DiskFile::soCurrent, 3, 5},
        {DiskFile::soEnd, -3, 7},
        {7, 3, 3}, // unknown origins count from the start
    };
    TempDir dir;
    ASSERT_TRUE(writeWholeFile(dir.file("f"), "0123456789"));
    for (const Case& c : cases) {
        SCOPED_TRACE("origin " + std::to_string(c.origin));
        DiskFile f;
        ASSERT_TRUE(f.Open(dir.file("f").c_str(), DiskFile::omRead));
        char buf[2];
        ASSERT_EQ(2, f.Read(buf, 2));
        ASSERT_TRUE(f.Seek(c.offset, DiskFile::ESeekOrigin(c.origin)));
        EXPECT_EQ(c.position, f.Position());
        char next = 0;
        ASSERT_EQ(1, f.Read(&next, 1));
        // The file holds the digits 0 to 9, so the byte at position p is '0'+p. This checks that
        // the next read really starts there.
        EXPECT_EQ(char('0' + c.position), next);
    }
}

TEST(DiskFileTest, ReadLineKeepsNewlineAndSplitsLongLines)
{
    TempDir dir;
    ASSERT_TRUE(writeWholeFile(dir.file("f"), "one\nabcdefgh\nlast"));
    DiskFile f;
    ASSERT_TRUE(f.Open(dir.file("f").c_str(), DiskFile::omRead));
    // Six bytes hold five characters plus the terminator. So "abcdefgh\n" comes back as "abcde"
    // and then "fgh\n", and the last line has no newline.
    char buf[6];
    std::vector<std::string> lines;
    while (char* line = f.ReadLine(buf, sizeof(buf)))
        lines.push_back(line);
    EXPECT_EQ((std::vector<std::string>{"one\n", "abcde", "fgh\n", "last"}), lines);
    EXPECT_TRUE(f.Eof());
    EXPECT_FALSE(f.Error());
    // Once the end is reached, further calls keep returning null.
    EXPECT_EQ(nullptr, f.ReadLine(buf, sizeof(buf)));
}

TEST(DiskFileTest, OperationsOnAClosedFileFailQuietly)
{
    DiskFile f;
    char buf[8];
    CString error;
    // Each call on a file that was never opened returns its failure value: false, -1, 0, null, or
    // a negative Print result.
    EXPECT_FALSE(f.Seek(0, DiskFile::soSet));
    EXPECT_EQ(-1, f.Position());
    EXPECT_EQ(0, f.Read(buf, sizeof(buf)));
    EXPECT_EQ(0, f.Write("x", 1));
    EXPECT_EQ(nullptr, f.ReadLine(buf, sizeof(buf)));
    EXPECT_LT(f.Print("x"), 0);
    EXPECT_FALSE(f.Flush());
    EXPECT_FALSE(f.Sync(error));
    EXPECT_FALSE(f.SetWriteBuffer(1024));
}

TEST(DiskFileTest, NoFollowRefusesALinkAndLeavesItsTargetAlone)
{
    TempDir dir;
    std::string target = dir.file("target");
    std::string link = dir.file("link");
    ASSERT_TRUE(writeWholeFile(target, "keep"));
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));

    // Modes 0 to 4 are all refused on the link with ELOOP. The target keeps "keep" even for the
    // modes that would truncate or append.
    for (int mode : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        DiskFile f;
        errno = 0;
        EXPECT_FALSE(f.Open(link.c_str(), DiskFile::EOpenMode(mode), true));
        EXPECT_EQ(ELOOP, errno);
        EXPECT_EQ("keep", readWholeFile(target));
    }
    // Links in the folders above the last component are still followed.
    ASSERT_EQ(0, symlink(dir.path().c_str(), dir.file("dirlink").c_str()));
    DiskFile f;
    // Only the last component is refused: the path goes through dirlink and still opens.
    EXPECT_TRUE(f.Open((dir.file("dirlink") + "/target").c_str(), DiskFile::omRead, true));
    // Without the flag the link is followed.
    DiskFile g;
    // Without noFollow, the append goes through the link and lands in the target.
    ASSERT_TRUE(g.Open(link.c_str(), DiskFile::omAppend));
    g.Write("!", 1);
    g.Close();
    EXPECT_EQ("keep!", readWholeFile(target));
}

TEST(DiskFileTest, EveryOpenIsCloseOnExec)
{
    TempDir dir;
    std::string path = dir.file("f");
    for (bool noFollow : {false, true}) {
        for (int mode : {0, 1, 2, 3, 4}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + (noFollow ? " noFollow" : ""));
            ASSERT_TRUE(writeWholeFile(path, "x"));
            DiskFile f;
            ASSERT_TRUE(f.Open(path.c_str(), DiskFile::EOpenMode(mode), noFollow));
            // Exactly one descriptor points at the file, so it is the DiskFile's own descriptor
            // whose flags are checked.
            std::vector<int> fds = descriptorsOf(path);
            ASSERT_EQ(1u, fds.size());
            int flags = fcntl(fds[0], F_GETFD);
            EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC));
        }
    }
}

TEST(DiskFileTest, OpeningAgainReleasesTheFormerStream)
{
    TempDir dir;
    std::string a = dir.file("a");
    std::string b = dir.file("b");
    DiskFile f;
    ASSERT_TRUE(f.Open(a.c_str(), DiskFile::omWrite));
    f.Print("first");
    ASSERT_TRUE(f.Open(b.c_str(), DiskFile::omWrite));
    // A second Open closes the first stream, so no descriptor for a is left.
    EXPECT_TRUE(descriptorsOf(a).empty());
    EXPECT_EQ(1u, descriptorsOf(b).size());
    // The close on reopen flushed the buffered "first" to disk.
    EXPECT_EQ("first", readWholeFile(a)); // flushed by the close
    // A failed Open also releases the stream that was open before it.
    EXPECT_FALSE(f.Open(dir.file("missing").c_str(), DiskFile::omRead));
    EXPECT_TRUE(descriptorsOf(b).empty());
}

TEST(DiskFileTest, SyncWritesBufferedData)
{
    TempDir dir;
    std::string path = dir.file("f");
    DiskFile f;
    ASSERT_TRUE(f.Open(path.c_str(), DiskFile::omAppend));
    // A 64 KiB buffer holds the 9 printed bytes in memory, so the file stays empty until Sync
    // writes them.
    ASSERT_TRUE(f.SetWriteBuffer(65536));
    EXPECT_EQ(9, f.Print("line %d\n", 123));
    EXPECT_EQ("", readWholeFile(path)); // still in the buffer
    CString error;
    EXPECT_TRUE(f.Sync(error));
    EXPECT_EQ("line 123\n", readWholeFile(path));
    f.Close();

    DiskFile full;
    ASSERT_TRUE(full.Open("/dev/full", DiskFile::omWrite));
    full.Print("x");
    // On /dev/full the buffered byte cannot be written. Sync fails and puts the ENOSPC text into
    // error.
    EXPECT_FALSE(full.Sync(error));
    EXPECT_EQ(errnoText(ENOSPC), text(error));
}

// ---------------------------------------------------------------------------
// FileSystem: paths, predicates, folders

TEST(FileSystemTest, SystemConfigPathFollowsTheRoot)
{
    {
        // ScopedEnv with nullptr unsets the variable for this block.
        ScopedEnv unset("PELLORIX_ROOT", nullptr);
        EXPECT_EQ("/Library/Application Support/Velmora", text(FileSystem::GetSystemConfigPath()));
    }
    TempDir root;
    {
        ScopedEnv set("PELLORIX_ROOT", root.path().c_str());
        EXPECT_EQ(root.path() + "/Library/Application Support/Velmora", text(FileSystem::GetSystemConfigPath()));
    }
    {
        // A trailing slash on the root is not doubled in the result.
        ScopedEnv set("PELLORIX_ROOT", (root.path() + "/").c_str());
        EXPECT_EQ(root.path() + "/Library/Application Support/Velmora", text(FileSystem::GetSystemConfigPath()));
    }
}

TEST(FileSystemTest, ExaminingPaths)
{
    TempDir dir;
    ASSERT_TRUE(writeWholeFile(dir.file("file"), "12345"));
    ASSERT_EQ(0, mkdir(dir.file("folder").c_str(), 0755));
    ASSERT_EQ(0, symlink(dir.file("file").c_str(), dir.file("filelink").c_str()));
    ASSERT_EQ(0, symlink(dir.file("folder").c_str(), dir.file("folderlink").c_str()));
    ASSERT_EQ(0, symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()));

    struct Case {
        std::string name;
        bool fileExists;
        bool dirExists;
        long long size; // -1: cannot be examined
    };
    // A size of -2 marks folders, whose size is not checked. FileExists and DirectoryExists follow
    // links, so filelink and folderlink count like their targets and dangling counts as neither.
    const std::vector<Case> cases = {
        {"file", true, false, 5},       {"folder", false, true, -2},    {"filelink", true, false, 5},
        {"folderlink", false, true, -2}, {"dangling", false, false, -1}, {"missing", false, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        EXPECT_EQ(c.fileExists, FileSystem::FileExists(path.c_str()));
        EXPECT_EQ(c.dirExists, FileSystem::DirectoryExists(path.c_str()));
        if (c.size != -2) {
            EXPECT_EQ(c.size, FileSystem::FileSize(path.c_str()));
        }
    }
    // A null path gives false or -1 rather than a crash.
    EXPECT_FALSE(FileSystem::FileExists(nullptr));
    EXPECT_FALSE(FileSystem::DirectoryExists(nullptr));
    EXPECT_EQ(-1, FileSystem::FileSize(nullptr));
    EXPECT_GT(FileSystem::FreeDiskSize(dir.path().c_str()), 0);
    EXPECT_EQ(-1, FileSystem::FreeDiskSize(dir.file("missing").c_str()));
}

TEST(FileSystemTest, DeleteFileRemovesFilesLinksAndEmptyFolders)
{
    TempDir dir;
    ASSERT_TRUE(writeWholeFile(dir.file("file"), "x"));
    ASSERT_TRUE(writeWholeFile(dir.file("target"), "x"));
    ASSERT_EQ(0, symlink(dir.file("target").c_str(), dir.file("link").c_str()));
    ASSERT_EQ(0, mkdir(dir.file("empty").c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir.file("full").c_str(), 0755));
    ASSERT_TRUE(writeWholeFile(dir.file("full/x"), "x"));

    EXPECT_TRUE(FileSystem::DeleteFile(dir.file("file").c_str()));
    // Deleting the link removes only the link: target survives.
    EXPECT_TRUE(FileSystem::DeleteFile(dir.file("link").c_str()));
    EXPECT_TRUE(exists(dir.file("target")));
    EXPECT_TRUE(FileSystem::DeleteFile(dir.file("empty").c_str()));
    // A folder is deleted only when it is empty. A folder with content, or a missing path, gives
    // false.
    EXPECT_FALSE(FileSystem::DeleteFile(dir.file("full").c_str()));
    EXPECT_FALSE(FileSystem::DeleteFile(dir.file("missing").c_str()));
    EXPECT_FALSE(exists(dir.file("file")));
    EXPECT_FALSE(exists(dir.file("link")));
    EXPECT_FALSE(exists(dir.file("empty")));
    EXPECT_TRUE(exists(dir.file("full/x")));
}

TEST(FileSystemTest, MakePathCreatesEveryMissingFolder)
{
    TempDir dir;
    // A fixed umask of 022 makes the new folders' modes predictable: 0775 with 022 removed gives
    // 0755.
    ScopedUmask mask(022);
    std::string deep = dir.path() + "/Library/Logs/Velmora";
    ASSERT_EQ(0, mkdir((dir.path() + "/Library").c_str(), 0700));
    EXPECT_TRUE(FileSystem::MakePath(deep.c_str()));
    EXPECT_TRUE(isDir(deep));
    // The folder created before MakePath ran keeps its 0700. Only the missing folders are created.
    EXPECT_EQ(0700, modeOf(dir.path() + "/Library")); // existing folders keep their mode
    EXPECT_EQ(0755, modeOf(dir.path() + "/Library/Logs")); // 0775 less the umask
    EXPECT_EQ(0755, modeOf(deep));
    EXPECT_TRUE(FileSystem::MakePath(deep.c_str())); // all there already

    // Doubled and trailing separators, and '\' where no '/' follows.
    EXPECT_TRUE(FileSystem::MakePath((dir.path() + "//a//b/").c_str()));
    EXPECT_TRUE(isDir(dir.path() + "/a/b"));
    // A backslash counts as a separator, so c\d becomes the folders c and d.
    EXPECT_TRUE(FileSystem::MakePath((dir.path() + "/c\\d").c_str()));
    EXPECT_TRUE(isDir(dir.path() + "/c/d"));
}

TEST(FileSystemTest, MakePathWithModeSetsItExactly)
{
    struct Case {
        mode_t umaskValue;
        mode_t mode;
    };
    // With an explicit mode, the result is exactly that mode whatever the umask. For example,
    // umask 077 with 0755 still gives 0755.
    const std::vector<Case> cases = {{077, 0755}, {0, 0755}, {022, 0775}, {0, 0700}};
    for (const Case& c : cases) {
        SCOPED_TRACE("umask " + std::to_string(c.umaskValue) + " mode " + std::to_string(c.mode));
        TempDir dir;
        ASSERT_EQ(0, mkdir(dir.file("old").c_str(), 0711));
        ScopedUmask mask(c.umaskValue);
        std::string path = dir.path() + "/old/new/log";
        ASSERT_TRUE(FileSystem::MakePath(path.c_str(), c.mode));
        EXPECT_EQ(int(c.mode), modeOf(dir.path() + "/old/new"));
        EXPECT_EQ(int(c.mode), modeOf(path));
        // The folder that already existed keeps 0711. The explicit mode applies only to folders
        // MakePath creates.
        EXPECT_EQ(0711, modeOf(dir.file("old")));
    }
}

TEST(FileSystemTest, MakePathAndCreateDirectoryFailOnAFileInTheWay)
{
    TempDir dir;
    ASSERT_TRUE(writeWholeFile(dir.file("file"), "x"));
    errno = 0;
    // A file with the same name makes CreateDirectory fail with ENOTDIR.
    EXPECT_FALSE(FileSystem::CreateDirectory(dir.file("file").c_str()));
    EXPECT_EQ(ENOTDIR, errno);
    EXPECT_FALSE(FileSystem::MakePath((dir.file("file") + "/sub/deeper").c_str()));
    EXPECT_FALSE(FileSystem::MakePath((dir.file("file") + "/sub").c_str(), 0755));
    EXPECT_FALSE(FileSystem::MakePath(dir.file("file").c_str()));
    EXPECT_TRUE(FileSystem::CreateDirectory(dir.file("new").c_str()));
    // CreateDirectory on a folder that already exists succeeds.
    EXPECT_TRUE(FileSystem::CreateDirectory(dir.file("new").c_str()));
}

TEST(FileSystemTest, MakeBasePath)
{
    TempDir dir;
    // Only the folders above the last component are made, and the file itself is not created.
    EXPECT_TRUE(FileSystem::MakeBasePath((dir.path() + "/one/two/file.conf").c_str()));
    EXPECT_TRUE(isDir(dir.path() + "/one/two"));
    EXPECT_FALSE(exists(dir.path() + "/one/two/file.conf"));

    // Nothing to create: directly under the root, a bare name, "." and "..".
    for (const char* path : {"/pellorix-no-such-file", "bare-name", "./x", "../x", "\\x"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(FileSystem::MakeBasePath(path));
    }
    EXPECT_FALSE(exists("/pellorix-no-such-file"));

    ASSERT_TRUE(writeWholeFile(dir.file("file"), "x"));
    EXPECT_FALSE(FileSystem::MakeBasePath((dir.file("file") + "/sub/x").c_str()));

    // A path too long for the working copy is refused, not cut.
    std::string longPath = dir.path() + "/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                           std::string(200, 'c') + "/" + std::string(200, 'd') + "/" + std::string(200, 'e') +
                           "/file";
    errno = 0;
    EXPECT_FALSE(FileSystem::MakeBasePath(longPath.c_str()));
    EXPECT_EQ(ENAMETOOLONG, errno);
    // The first component is missing, which shows the length check comes before any mkdir.
    EXPECT_FALSE(exists(dir.path() + "/" + std::string(200, 'a')));
}

TEST(FileSystemTest, BaseFileName)
{
    struct Case {
        const char* path;
        const char* base;
    };
    // Either separator ends the folder part, and a trailing separator gives an empty name.
    const std::vector<Case> cases = {
        {"/a/b/c.log", "c.log"}, {"a\\b\\c", "c"},      {"a\\b/c", "c"}, {"a/b\\c", "c"},
        {"name", "name"},         {"/a/b/", ""},         {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const char* base = FileSystem::BaseFileName(c.path);
        EXPECT_STREQ(c.base, base);
        // The result points into the caller's string, not into a copy.
        EXPECT_TRUE(base >= c.path && base <= c.path + strlen(c.path)); // points into path
    }
}

TEST(FileSystemTest, PermissionHelpers)
{
    struct Case {
        int before;
        bool exec;
        int after;
    };
    // SetReadPermission adds read for group and others: 0600 becomes 0644. FixExecPermission adds
    // execute for all three classes without adding read: 0700 becomes 0711. The setuid bit in
    // 04600 is kept.
    const std::vector<Case> cases = {
        {0600, false, 0644}, {0000, false, 0444}, {0644, true, 0755}, {0700, true, 0711}, {04600, true, 04711},
    };
    TempDir dir;
    std::string path = dir.file("f");
    ASSERT_TRUE(writeWholeFile(path, "x"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before));
        ASSERT_EQ(0, chmod(path.c_str(), mode_t(c.before)));
        int rc = c.exec ? FileSystem::FixExecPermission(path.c_str()) : FileSystem::SetReadPermission(path.c_str());
        EXPECT_EQ(0, rc);
        EXPECT_EQ(c.after, modeOf(path));
    }
    // On a missing file both helpers return -1, and 0 on success.
    EXPECT_EQ(-1, FileSystem::SetReadPermission(dir.file("missing").c_str()));
    EXPECT_EQ(-1, FileSystem::FixExecPermission(dir.file("missing").c_str()));
}

TEST(FileSystemTest, CurrentDirectoryAndExpandedNames)
{
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    EXPECT_EQ(std::string(cwd), text(FileSystem::GetCurrentDirectory()));

    struct Case {
        const char* name;
        std::string expanded;
    };
    // A relative name is joined onto the working folder without cleaning up: "../x" stays in the
    // result, and an empty name stays empty.
    const std::vector<Case> cases = {
        {"/abs/x", "/abs/x"},
        {"", ""},
        {"x/y", std::string(cwd) + "/x/y"},
        {"./x", std::string(cwd) + "/x"},
        {"../x", std::string(cwd) + "/../x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expanded, text(FileSystem::ExpandFileName(c.name)));
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // The argument is ignored, and the result is the target of /proc/self/exe.
    EXPECT_EQ(std::string(self), text(FileSystem::GetExeFileName("ignored")));
}

TEST(FileSystemTest, ExpandHomePath)
{
    struct Case {
        const char* home; // null: HOME unset
        const char* path;
        std::string expanded;
    };
    // Only a leading "~/" expands. A trailing slash on HOME is not doubled, and HOME "/" gives
    // "/x". "~user", a bare "~" and a "~" inside the path stay as they are. A null path gives "".
    const std::vector<Case> cases = {
        {"/home/user", "~/docs/a", "/home/user/docs/a"},
        {"/home/user/", "~/docs", "/home/user/docs"},
        {"/", "~/x", "/x"},
        {"/home/user", "~user/x", "~user/x"},
        {"/home/user", "/abs/~/x", "/abs/~/x"},
        {"/home/user", "~", "~"},
        {"/home/user", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(c.expanded, text(FileSystem::ExpandHomePath(c.path)));
    }
    // Without HOME the user database gives the folder.
    ScopedEnv noHome("HOME", nullptr);
    // With HOME unset, "~/x" still becomes an absolute path.
    std::string expanded = text(FileSystem::ExpandHomePath("~/x"));
    EXPECT_NE("~/x", expanded);
    EXPECT_EQ('/', expanded[0]);
}

TEST(FileSystemTest, ReservedCharsAndValidFilenames)
{
    EXPECT_TRUE(FileSystem::ReservedChar('\x01'));
    EXPECT_TRUE(FileSystem::ReservedChar('|'));
    EXPECT_FALSE(FileSystem::ReservedChar('a'));
    // Bytes 0x80 and above are not treated as reserved, so UTF-8 names survive.
    EXPECT_FALSE(FileSystem::ReservedChar(char(0xC3))); // UTF-8 bytes are not control characters

    struct Case {
        const char* name;
        bool allowSlashes;
        const char* valid;
    };
    // Reserved characters become '_', and trailing dots and spaces are trimmed. Device names such
    // as con, lpt9 and aux get a leading '_' in any case, even with an extension or after
    // trimming. "console" and "COM10" are ordinary names.
    const std::vector<Case> cases = {
        {"a:b*c?d", false, "a_b_c_d"},
        {"dir/sub\\name", false, "dir_sub_name"},
        {"dir/sub\\name", true, "dir/sub/name"},
        {"tab\there", false, "tab_here"},
        {"name. . ", false, "name"},
        {"con", false, "_con"},
        {"CON.txt", false, "_CON.txt"},
        {"Lpt9", false, "_Lpt9"},
        {"aux. ", false, "_aux"},
        {"console", false, "console"},
        {"COM10", false, "COM10"},
        {"caf\xC3\xA9", false, "caf\xC3\xA9"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.valid, text(FileSystem::MakeValidFilename(c.name, c.allowSlashes)));
    }
}

TEST(FileSystemTest, MakeUniqueFilename)
{
    struct Case {
        std::string name;
        std::vector<std::string> present;
        std::string unique;
    };
    // ".duplicateN" goes before the last extension, with N counting up from 1 past the names
    // already taken. A par2 volume name takes it before the ".volNN+NN" part in either case.
    // ".hidden" counts as having no extension.
    const std::vector<Case> cases = {
        {"a.txt", {}, "a.txt"},
        {"a.txt", {"a.txt"}, "a.duplicate1.txt"},
        {"a.txt", {"a.txt", "a.duplicate1.txt"}, "a.duplicate2.txt"},
        {"a.tar.gz", {"a.tar.gz"}, "a.tar.duplicate1.gz"},
        {"noext", {"noext"}, "noext.duplicate1"},
        {".hidden", {".hidden"}, ".hidden.duplicate1"},
        {"set.vol03+04.par2", {"set.vol03+04.par2"}, "set.duplicate1.vol03+04.par2"},
        {"set.VOL1.PAR2", {"set.VOL1.PAR2"}, "set.duplicate1.VOL1.PAR2"},
        {"set.par2", {"set.par2"}, "set.duplicate1.par2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const std::string& p : c.present)
            ASSERT_TRUE(writeWholeFile(dir.file(p), "x"));
        EXPECT_EQ(dir.file(c.unique), text(FileSystem::MakeUniqueFilename(dir.path().c_str(), c.name.c_str())));
    }
    // Only regular files count as taken.
    TempDir dir;
    // A folder named a.txt does not make the name taken, so a.txt comes back unchanged.
    ASSERT_EQ(0, mkdir(dir.file("a.txt").c_str(), 0755));
    EXPECT_EQ(dir.file("a.txt"), text(FileSystem::MakeUniqueFilename(dir.path().c_str(), "a.txt")));
}

TEST(FileSystemTest, ForceDirectories)
{
    TempDir dir;
    ASSERT_TRUE(writeWholeFile(dir.file("file"), "x"));
    struct Case {
        std::string path;
        bool ok;
        std::string error;
        std::string created; // a folder that must exist afterwards
    };
    // Both separators are accepted. Paths that already exist succeed. A file in the way gives "is
    // not a directory". A path under a file gives the stat error with its errno number and text.
    const std::vector<Case> cases = {
        {dir.path() + "/a/b/c", true, "", dir.path() + "/a/b/c"},
        {dir.path() + "\\d\\e/", true, "", dir.path() + "/d/e"},
        {dir.path() + "/a", true, "", dir.path() + "/a"},
        {dir.file("file"), false, "path " + dir.file("file") + " is not a directory", ""},
        {dir.file("file") + "/sub", false,
         "could not read information for directory " + dir.file("file") + "/sub: errno " +
             std::to_string(ENOTDIR) + ", " + errnoText(ENOTDIR),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Starting from "stale" shows that success leaves no text and failure replaces the old
        // text.
        CString error("stale");
        EXPECT_EQ(c.ok, FileSystem::ForceDirectories(c.path.c_str(), error));
        EXPECT_EQ(c.error, error.m_text ? error.m_text : "");
        if (!c.created.empty()) {
            EXPECT_TRUE(isDir(c.created));
        }
    }
    // A file as a missing folder's parent.
    CString error;
    ASSERT_TRUE(writeWholeFile(dir.path() + "/a/b/c/f", "x"));
    EXPECT_FALSE(FileSystem::ForceDirectories((dir.path() + "/a/b/c/f/g/h").c_str(), error));
    // The message names the first missing folder, f/g, whose parent is a file.
    EXPECT_NE(std::string::npos, std::string(text(error)).find(dir.path() + "/a/b/c/f/g"));
}

TEST(FileSystemTest, DirEmptyAndDeleteDirectory)
{
    TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("empty").c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir.file("dots").c_str(), 0755));
    ASSERT_TRUE(writeWholeFile(dir.file("dots/.hidden"), "x"));
    ASSERT_EQ(0, mkdir(dir.file("dots/.git").c_str(), 0755));
    ASSERT_TRUE(writeWholeFile(dir.file("dots/.git/config"), "x"));
    ASSERT_EQ(0, mkdir(dir.file("mixed").c_str(), 0755));
    ASSERT_TRUE(writeWholeFile(dir.file("mixed/.hidden"), "x"));
    ASSERT_TRUE(writeWholeFile(dir.file("mixed/visible"), "x"));

    EXPECT_TRUE(FileSystem::DirEmpty(dir.file("empty").c_str()));
    // Dot entries count as content for DirEmpty, while a missing folder counts as empty.
    EXPECT_FALSE(FileSystem::DirEmpty(dir.file("dots").c_str()));
    EXPECT_TRUE(FileSystem::DirEmpty(dir.file("missing").c_str()));

    EXPECT_TRUE(FileSystem::DeleteDirectory(dir.file("empty").c_str()));
    // A folder holding only dot entries, including the .git tree, is deleted whole. Any visible
    // entry makes DeleteDirectory fail, and .hidden in mixed is kept too.
    EXPECT_TRUE(FileSystem::DeleteDirectory(dir.file("dots").c_str()));
    EXPECT_FALSE(FileSystem::DeleteDirectory(dir.file("mixed").c_str()));
    EXPECT_FALSE(FileSystem::DeleteDirectory(dir.file("missing").c_str()));
    EXPECT_FALSE(exists(dir.file("empty")));
    EXPECT_FALSE(exists(dir.file("dots")));
    EXPECT_TRUE(exists(dir.file("mixed/.hidden")));
    EXPECT_TRUE(exists(dir.file("mixed/visible")));

    // RemoveDirectory removes only an empty folder.
    EXPECT_FALSE(FileSystem::RemoveDirectory(dir.file("mixed").c_str()));
    ASSERT_EQ(0, mkdir(dir.file("empty2").c_str(), 0755));
    EXPECT_TRUE(FileSystem::RemoveDirectory(dir.file("empty2").c_str()));
}

TEST(FileSystemTest, DeleteDirectoryWithContent)
{
    TempDir dir;
    TempDir outside;
    ASSERT_TRUE(writeWholeFile(outside.file("precious"), "x"));
    std::string top = dir.file("top");
    ASSERT_TRUE(FileSystem::MakePath((top + "/a/b").c_str()));
    ASSERT_TRUE(writeWholeFile(top + "/f", "x"));
    ASSERT_TRUE(writeWholeFile(top + "/a/b/g", "x"));
    ASSERT_EQ(0, symlink(outside.path().c_str(), (top + "/a/link").c_str()));

    CString error;
    // On success the error stays empty.
    EXPECT_TRUE(FileSystem::DeleteDirectoryWithContent(top.c_str(), error));
    EXPECT_TRUE(error.IsEmpty());
    EXPECT_FALSE(exists(top));
    // The link inside the tree is removed, not followed, so the folder it points to keeps its
    // file.
    EXPECT_TRUE(exists(outside.file("precious"))); // a link is not followed

    EXPECT_FALSE(FileSystem::DeleteDirectoryWithContent(top.c_str(), error));
    // A second call on the now missing folder fails with the ENOENT text.
    EXPECT_EQ(errnoText(ENOENT), text(error));
}

// ---------------------------------------------------------------------------
// CleanDirectory

class CleanDirectoryTest : public ::testing::Test {
protected:
    // wireguard/ with a file, a non-empty subfolder and an empty subfolder
    void SetUp() override
    {
        // The fixture folder holds wg0.conf, sub with the file inner, and the empty folder empty.
        m_folder = m_dir.file("wireguard");
        ASSERT_TRUE(FileSystem::MakePath((m_folder + "/sub").c_str()));
        ASSERT_TRUE(FileSystem::MakePath((m_folder + "/empty").c_str()));
        ASSERT_TRUE(writeWholeFile(m_folder + "/wg0.conf", "x"));
        ASSERT_TRUE(writeWholeFile(m_folder + "/sub/inner", "x"));
    }
    TempDir m_dir;
    std::string m_folder;
};

TEST_F(CleanDirectoryTest, RecursiveOrNot)
{
    CString error;
    // Without recursion, the non-empty sub cannot be deleted and its ENOTEMPTY is reported. The
    // clean still goes on to remove wg0.conf and empty.
    EXPECT_FALSE(FileSystem::CleanDirectory(m_folder.c_str(), error, false));
    EXPECT_EQ("could not delete " + m_folder + "/sub: " + errnoText(ENOTEMPTY), text(error));
    EXPECT_FALSE(exists(m_folder + "/wg0.conf"));
    EXPECT_FALSE(exists(m_folder + "/empty"));
    EXPECT_TRUE(exists(m_folder + "/sub/inner"));

    CString error2;
    // With recursion, sub is emptied but kept, and the cleaned folder itself stays.
    EXPECT_TRUE(FileSystem::CleanDirectory(m_folder.c_str(), error2, true));
    EXPECT_TRUE(error2.IsEmpty());
    EXPECT_TRUE(isDir(m_folder + "/sub"));
    EXPECT_TRUE(FileSystem::DirEmpty((m_folder + "/sub").c_str()));
    EXPECT_TRUE(isDir(m_folder));
}

TEST_F(CleanDirectoryTest, MissingFolderAndFirstErrorKept)
{
    CString error("earlier");
    // A missing folder counts as clean, and an error that is already set is left alone.
    EXPECT_TRUE(FileSystem::CleanDirectory(m_dir.file("missing").c_str(), error, false));
    EXPECT_EQ("earlier", text(error));

    ASSERT_TRUE(FileSystem::MakePath((m_folder + "/sub2").c_str()));
    ASSERT_TRUE(writeWholeFile(m_folder + "/sub2/inner", "x"));
    EXPECT_FALSE(FileSystem::CleanDirectory(m_folder.c_str(), error, false));
    // A failure does not replace text that is already in error.
    EXPECT_EQ("earlier", text(error));

    CString fresh;
    EXPECT_FALSE(FileSystem::CleanDirectory(m_folder.c_str(), fresh, false));
    std::string one = "could not delete " + m_folder + "/sub: " + errnoText(ENOTEMPTY);
    std::string two = "could not delete " + m_folder + "/sub2: " + errnoText(ENOTEMPTY);
    // Folder order is not fixed, so either failing subfolder may be the one reported first.
    EXPECT_TRUE(text(fresh) == one || text(fresh) == two) << text(fresh);
}

TEST_F(CleanDirectoryTest, RecursiveCleanDoesNotFollowLinks)
{
    TempDir outside;
    ASSERT_TRUE(writeWholeFile(outside.file("precious"), "x"));
    ASSERT_EQ(0, symlink(outside.path().c_str(), (m_folder + "/link").c_str()));
    CString error;
    // The link is deleted as an entry, and the folder it points to is not entered.
    EXPECT_TRUE(FileSystem::CleanDirectory(m_folder.c_str(), error, true));
    EXPECT_FALSE(exists(m_folder + "/link"));
    EXPECT_EQ("x", readWholeFile(outside.file("precious")));
}

TEST_F(CleanDirectoryTest, OverlongEntryPathIsRefusedNotCut)
{
    // A folder whose path is longer than 1023 characters; cutting "<folder>/x"
    // at 1023 characters would name "victim", a sibling of its last component.
    std::string path = m_dir.path();
    // The loop stops while path is still between 722 and 922 characters. For example, a
    // 60-character base grows through 261, 462 and 663 to 864 characters.
    while (path.size() + 201 < 1023 - 100) {
        path += "/" + std::string(200, 'p');
        ASSERT_EQ(0, mkdir(path.c_str(), 0755));
    }
    // For 864 that leaves 158 characters, so victim is exactly 1023 long. Its name is the first
    // 158 characters of deep's last component, 218 characters long.
    size_t room = 1023 - path.size() - 1; // characters of the last component below the cut
    std::string lastName = std::string(room, 'q') + std::string(60, 'r');
    std::string victim = path + "/" + std::string(room, 'q');
    std::string deep = path + "/" + lastName;
    ASSERT_EQ(1023u, victim.size());
    ASSERT_TRUE(writeWholeFile(victim, "keep"));
    ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
    ASSERT_TRUE(writeWholeFile(deep + "/x", "x"));

    // Both modes must fail with ENAMETOOLONG in the error. victim keeps its text and deep's entry
    // stays.
    for (bool recursive : {false, true}) {
        CString error;
        EXPECT_FALSE(FileSystem::CleanDirectory(deep.c_str(), error, recursive));
        EXPECT_NE(std::string::npos, text(error).find(errnoText(ENAMETOOLONG))) << text(error);
        EXPECT_EQ("keep", readWholeFile(victim));
        EXPECT_TRUE(exists(deep + "/x"));
    }
    CString error;
    EXPECT_FALSE(FileSystem::DeleteDirectoryWithContent(deep.c_str(), error));
    EXPECT_EQ("keep", readWholeFile(victim));
}

// ---------------------------------------------------------------------------
// CopyFile, MoveFile, RenameBak

TEST(CopyFileTest, CopiesEveryByte)
{
    TempDir dir;
    // The sizes run from empty, through values just below, at and just above 51200, to three times
    // 51200 plus 17.
    for (size_t size : {size_t(0), size_t(1), size_t(51199), size_t(51200), size_t(51201), size_t(3 * 51200 + 17)}) {
        SCOPED_TRACE(size);
        std::string data = pattern(size);
        ASSERT_TRUE(writeWholeFile(dir.file("src"), data, 0600));
        // The destination starts longer than any source, so the copy must truncate it first.
        ASSERT_TRUE(writeWholeFile(dir.file("dst"), std::string(200000, 'z'))); // emptied first
        EXPECT_TRUE(FileSystem::CopyFile(dir.file("src").c_str(), dir.file("dst").c_str()));
        EXPECT_TRUE(readWholeFile(dir.file("dst")) == data);
    }
    EXPECT_FALSE(FileSystem::CopyFile(dir.file("missing").c_str(), dir.file("dst2").c_str()));
    // A source that cannot be opened leaves no destination behind.
    EXPECT_FALSE(exists(dir.file("dst2")));
    EXPECT_FALSE(FileSystem::CopyFile(dir.file("src").c_str(), dir.file("nofolder/dst").c_str()));
}

TEST(CopyFileTest, WriteAndReadErrorsFail)
{
    TempDir dir;
    for (size_t size : {size_t(10), size_t(200000)}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(writeWholeFile(dir.file("src"), pattern(size)));
        errno = 0;
        // The write error on /dev/full fails the copy with ENOSPC for both a small and a large
        // file.
        EXPECT_FALSE(FileSystem::CopyFile(dir.file("src").c_str(), "/dev/full"));
        EXPECT_EQ(ENOSPC, errno);
    }
    // A folder opens as a stream but every read fails: not an empty file.
    ASSERT_EQ(0, mkdir(dir.file("folder").c_str(), 0755));
    errno = 0;
    // Copying a folder fails with EISDIR instead of producing an empty copy.
    EXPECT_FALSE(FileSystem::CopyFile(dir.file("folder").c_str(), dir.file("dst").c_str()));
    EXPECT_EQ(EISDIR, errno);
}

TEST(CopyFileTest, CopyOntoItselfKeepsTheFile)
{
    TempDir dir;
    ASSERT_TRUE(writeWholeFile(dir.file("f"), "data"));
    ASSERT_EQ(0, symlink(dir.file("f").c_str(), dir.file("alias").c_str()));
    // Copying onto itself, or through a link to itself, is refused and the data survives.
    EXPECT_FALSE(FileSystem::CopyFile(dir.file("f").c_str(), dir.file("f").c_str()));
    EXPECT_FALSE(FileSystem::CopyFile(dir.file("f").c_str(), dir.file("alias").c_str()));
    EXPECT_EQ("data", readWholeFile(dir.file("f")));
}

TEST(MoveFileTest, RenamesWithinAFileSystem)
{
    TempDir dir;
    ASSERT_TRUE(writeWholeFile(dir.file("a"), "data", 0600));
    ASSERT_TRUE(writeWholeFile(dir.file("b"), "old"));
    EXPECT_TRUE(FileSystem::MoveFile(dir.file("a").c_str(), dir.file("b").c_str()));
    EXPECT_FALSE(exists(dir.file("a")));
    EXPECT_EQ("data", readWholeFile(dir.file("b")));
    // The old b is replaced, and 0600 carries over because a rename keeps the inode.
    EXPECT_EQ(0600, modeOf(dir.file("b")));
    EXPECT_FALSE(FileSystem::MoveFile(dir.file("a").c_str(), dir.file("c").c_str()));
    // A failed move leaves the source where it was.
    EXPECT_FALSE(FileSystem::MoveFile(dir.file("b").c_str(), dir.file("nofolder/c").c_str()));
    EXPECT_TRUE(exists(dir.file("b")));
}

TEST(MoveFileTest, CopiesAcrossFileSystems)
{
    TempDir dir;
    OtherFsDir other(dir.path());
    // OtherFsDir has no path when /dev/shm is missing or on the same device.
    if (other.path().empty())
        GTEST_SKIP() << "no second file system for the copy fallback";
    std::string data = pattern(120000);
    ASSERT_TRUE(writeWholeFile(dir.file("src"), data));
    std::string dst = other.path() + "/dst";
    EXPECT_TRUE(FileSystem::MoveFile(dir.file("src").c_str(), dst.c_str()));
    EXPECT_FALSE(exists(dir.file("src")));
    EXPECT_TRUE(readWholeFile(dst) == data);
}

TEST(MoveFileTest, FailedCopyKeepsTheSource)
{
    TempDir dir;
    OtherFsDir other(dir.path());
    if (other.path().empty())
        GTEST_SKIP() << "no second file system for the copy fallback";
    std::string data = pattern(120000);
    ASSERT_TRUE(writeWholeFile(dir.file("src"), data));
    ASSERT_EQ(0, mkdir(dir.file("folder").c_str(), 0755));

    struct Case {
        std::string what;
        std::string from;
        std::string to;
    };
    std::vector<Case> cases = {
        {"destination cannot be opened", dir.file("src"), other.path()}, // a folder over there
        {"read error", dir.file("folder"), other.path() + "/copy"},
    };
    // /dev/full is used only from another device, so the rename fails with EXDEV and the copy
    // fallback runs instead of replacing the device.
    if (devFullUsableFrom(dir.path()))
        cases.push_back({"write error", dir.file("src"), "/dev/full"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(FileSystem::MoveFile(c.from.c_str(), c.to.c_str()));
        EXPECT_TRUE(readWholeFile(dir.file("src")) == data);
        EXPECT_TRUE(isDir(dir.file("folder")));
    }
    // After the test, /dev/full is still a character device.
    struct stat st;
    ASSERT_EQ(0, stat("/dev/full", &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(RenameBakTest, NamesAndMoves)
{
    struct Case {
        std::string path; // relative to the folder
        std::string ext;
        bool replaceExt;
        std::vector<std::string> present;
        std::string newName;
    };
    // ".bak" is added, or replaces the last extension when replaceExt is set. Taken names get a
    // number from 2 before the extension. A '.' in a folder name is ignored.
    const std::vector<Case> cases = {
        {"hosts", "bak", false, {}, "hosts.bak"},
        {"hosts", "bak", false, {"hosts.bak"}, "hosts.2.bak"},
        {"hosts", "bak", false, {"hosts.bak", "hosts.2.bak"}, "hosts.3.bak"},
        {"conf.txt", "bak", true, {}, "conf.bak"},
        {"conf.txt", "bak", false, {}, "conf.txt.bak"},
        {"d.dir/plain", "bak", true, {}, "d.dir/plain.bak"}, // a '.' of a folder is not an extension
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TempDir dir;
        ASSERT_TRUE(FileSystem::MakeBasePath(dir.file(c.path).c_str()));
        ASSERT_TRUE(writeWholeFile(dir.file(c.path), "data"));
        for (const std::string& p : c.present)
            ASSERT_TRUE(writeWholeFile(dir.file(p), "other"));
        CString newName;
        EXPECT_TRUE(FileSystem::RenameBak(dir.file(c.path).c_str(), c.ext.c_str(), c.replaceExt, newName));
        EXPECT_EQ(dir.file(c.newName), text(newName));
        EXPECT_EQ("data", readWholeFile(dir.file(c.newName)));
        EXPECT_FALSE(exists(dir.file(c.path)));
        // Files already holding the backup names are left untouched.
        for (const std::string& p : c.present)
            EXPECT_EQ("other", readWholeFile(dir.file(p)));
    }
    TempDir dir;
    CString newName;
    EXPECT_FALSE(FileSystem::RenameBak(dir.file("missing").c_str(), "bak", false, newName));
}

// ---------------------------------------------------------------------------
// Whole-file helpers

TEST(FileHelpersTest, LoadAndSaveBuffers)
{
    TempDir dir;
    std::string data = pattern(70000);
    ASSERT_TRUE(FileSystem::SaveBufferIntoFile(dir.file("f").c_str(), data.data(), int(data.size())));
    EXPECT_TRUE(readWholeFile(dir.file("f")) == data);

    CharBuffer plain;
    ASSERT_TRUE(FileSystem::LoadFileIntoBuffer(dir.file("f").c_str(), plain, false));
    ASSERT_EQ(int(data.size()), plain.m_size);
    EXPECT_EQ(0, memcmp(plain.m_data, data.data(), data.size()));

    CharBuffer terminated;
    // A terminated load adds one zero byte and counts it in m_size, so an empty file gives size 1.
    ASSERT_TRUE(FileSystem::LoadFileIntoBuffer(dir.file("f").c_str(), terminated, true));
    ASSERT_EQ(int(data.size()) + 1, terminated.m_size);
    EXPECT_EQ(0, terminated.m_data[data.size()]);

    ASSERT_TRUE(FileSystem::SaveBufferIntoFile(dir.file("empty").c_str(), "", 0));
    CharBuffer empty;
    ASSERT_TRUE(FileSystem::LoadFileIntoBuffer(dir.file("empty").c_str(), empty, true));
    ASSERT_EQ(1, empty.m_size);
    EXPECT_EQ(0, empty.m_data[0]);

    CharBuffer none;
    EXPECT_FALSE(FileSystem::LoadFileIntoBuffer(dir.file("missing").c_str(), none, true));
    // A folder opens but fails to read, so the load fails. /dev/full and a missing folder make the
    // save fail.
    EXPECT_FALSE(FileSystem::LoadFileIntoBuffer(dir.path().c_str(), none, true)); // read error
    EXPECT_FALSE(FileSystem::SaveBufferIntoFile("/dev/full", "abc", 3));
    EXPECT_FALSE(FileSystem::SaveBufferIntoFile(dir.file("nofolder/f").c_str(), "abc", 3));
}

TEST(FileHelpersTest, AllocateAndTruncate)
{
    TempDir dir;
    for (long long size : {0LL, 1LL, 100000LL}) {
        SCOPED_TRACE(size);
        CString error("stale");
        ASSERT_TRUE(writeWholeFile(dir.file("f"), "previous contents"));
        // The file takes exactly the requested size, which shrinks the 17-byte old content and
        // clears the "stale" error.
        EXPECT_TRUE(FileSystem::AllocateFile(dir.file("f").c_str(), size, false, error));
        EXPECT_EQ(size, FileSystem::FileSize(dir.file("f").c_str()));
        EXPECT_TRUE(error.IsEmpty());
    }
    CString error;
    EXPECT_TRUE(FileSystem::AllocateFile(dir.file("new").c_str(), 10, false, error));
    EXPECT_EQ(10, FileSystem::FileSize(dir.file("new").c_str()));
    EXPECT_FALSE(FileSystem::AllocateFile(dir.file("nofolder/f").c_str(), 10, false, error));
    // A missing folder fails with ENOENT text in error.
    EXPECT_EQ(errnoText(ENOENT), text(error));

    EXPECT_TRUE(FileSystem::TruncateFile(dir.file("new").c_str(), 3));
    EXPECT_EQ(3, FileSystem::FileSize(dir.file("new").c_str()));
    EXPECT_FALSE(FileSystem::TruncateFile(dir.file("missing").c_str(), 3));
}

TEST(FileHelpersTest, FlushFolderOfAFile)
{
    TempDir dir;
    CString error;
    // The folder of the given path is flushed, and the file itself need not exist.
    EXPECT_TRUE(FileSystem::FlushDirBuffers(dir.file("any").c_str(), error));
    EXPECT_FALSE(FileSystem::FlushDirBuffers(dir.file("missing/any").c_str(), error));
    EXPECT_EQ(errnoText(ENOENT), text(error));
    EXPECT_FALSE(FileSystem::FlushFileBuffers(-1, error));
    // An invalid descriptor gives EBADF text.
    EXPECT_EQ(errnoText(EBADF), text(error));
}

// ---------------------------------------------------------------------------
// DirBrowser

TEST(DirBrowserTest, ListsEntries)
{
    TempDir dir;
    const std::set<std::string> names = {"a", ".hidden", "sub", "file.2026-12-14.log"};
    for (const std::string& n : names) {
        if (n == "sub")
            ASSERT_EQ(0, mkdir(dir.file(n).c_str(), 0755));
        else
            ASSERT_TRUE(writeWholeFile(dir.file(n), "x"));
    }
    std::set<std::string> seen;
    DirBrowser browser(dir.path().c_str());
    // Next skips "." and "..", and each name comes back exactly once.
    while (const char* name = browser.Next())
        EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(names, seen);
    // After the end, Next keeps returning null.
    EXPECT_EQ(nullptr, browser.Next());

    std::set<std::string> all;
    DirBrowser raw(dir.path().c_str());
    // InternNext also returns "." and "..".
    while (const char* name = raw.InternNext())
        all.insert(name);
    std::set<std::string> expected = names;
    expected.insert(".");
    expected.insert("..");
    EXPECT_EQ(expected, all);

    DirBrowser missing(dir.file("missing").c_str());
    // A missing folder, or a file given as the folder, gives null right away.
    EXPECT_EQ(nullptr, missing.Next());
    EXPECT_EQ(nullptr, missing.InternNext());
    DirBrowser file(dir.file("a").c_str());
    EXPECT_EQ(nullptr, file.Next());
}

TEST(DirBrowserTest, DeletingWhileBrowsing)
{
    // The log deletes old files while it walks the folder.
    TempDir dir;
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(writeWholeFile(dir.file("f" + std::to_string(i)), "x"));
    DirBrowser browser(dir.path().c_str());
    int count = 0;
    // Each entry is deleted as soon as it comes back. All 50 are still seen once, and the folder
    // ends up empty.
    while (const char* name = browser.Next()) {
        EXPECT_TRUE(FileSystem::DeleteFile(dir.file(name).c_str()));
        ++count;
    }
    EXPECT_EQ(50, count);
    EXPECT_TRUE(FileSystem::DirEmpty(dir.path().c_str()));
}
