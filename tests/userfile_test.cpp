// Files a client names are read with the client's user and groups, never
// with root's, and only when they are regular files.
#include "util/userfile.h"

#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// User and group id of the client in most cases; files the client is to own are chowned to it, so
// their owner bits decide the outcome.
const uid_t kNobody = 65534;
const gid_t kGroup = 4242; // a group of the test's own

// Reads a failure reason as a string, a null text giving an empty one, so comparisons and stream
// output never touch a null pointer.
std::string text(const CString& s) { return s.m_text ? s.m_text : ""; }

// Builds an identity for user kNobody whose primary group and supplementary list can be chosen, so
// the group cases differ only in membership.
ClientIdentity nobody(gid_t gid = kNobody, std::vector<gid_t> groups = {})
{
    ClientIdentity who;
    who.uid = kNobody;
    who.gid = gid;
    who.groups = groups;
    return who;
}

// Children of this process, zombies included.
int countChildren()
{
    int children = 0;
    DIR* proc = opendir("/proc");
    // The count is -1 when /proc cannot be listed.
    if (!proc)
        return -1;
    // Every entry is tried; names that are not processes give a stat text without ')' and are
    // skipped below.
    while (dirent* entry = readdir(proc)) {
        std::string stat = readWholeFile(std::string("/proc/") + entry->d_name + "/stat");
        // The command name in a stat line sits in parentheses and may itself hold spaces or ')',
        // so parsing starts after the last ')'.
        size_t end = stat.rfind(')');
        if (end == std::string::npos)
            continue;
        int ppid = 0;
        // After the name come the one-letter state, skipped by %*c, and the parent's pid: a line
        // ending ") S 1234 ..." counts only when 1234 is this process's pid.
        if (sscanf(stat.c_str() + end + 1, " %*c %d", &ppid) == 1 && ppid == getpid())
            ++children;
    }
    closedir(proc);
    return children;
}

class UserFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reading as another user means changing uid and groups, which takes root, so every test
        // of the suite is skipped otherwise.
        if (geteuid() != 0)
            GTEST_SKIP() << "taking another user's identity needs root";
        // The temporary directory must be searchable by others, or every client case would fail at
        // the directory rather than at the file it is about.
        ASSERT_EQ(chmod(m_dir.path().c_str(), 0755), 0);
    }

    std::string file(const std::string& name, const std::string& contents, mode_t mode, uid_t owner = 0,
                     gid_t group = 0)
    {
        std::string path = m_dir.file(name);
        // Written as 0600 and only then given its owner and final mode, so the mode is exactly the
        // one asked for whatever the umask.
        EXPECT_TRUE(writeWholeFile(path, contents, 0600));
        EXPECT_EQ(chown(path.c_str(), owner, group), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    TempDir m_dir;
};

TEST_F(UserFileTest, AClientReadsWhatItMayReadAndNothingElse)
{
    // A directory of root's closed to others: the file inside is readable by all, so only the
    // search permission on the way can refuse it.
    ASSERT_EQ(mkdir(m_dir.file("closed").c_str(), 0700), 0);
    ASSERT_TRUE(writeWholeFile(m_dir.file("closed/inside"), "inside\n", 0644));
    // Anyone may read the pipe by its mode, so its refusal must come from its type alone.
    ASSERT_EQ(mkfifo(m_dir.file("fifo").c_str(), 0666), 0);
    // The link points at root's 0600 file; lchown gives the link itself to the client and leaves
    // the target root's, so following it must still check the target's rights.
    ASSERT_EQ(symlink(file("secret", "root only\n", 0600).c_str(), m_dir.file("link").c_str()), 0);
    ASSERT_EQ(lchown(m_dir.file("link").c_str(), kNobody, kNobody), 0);
    // A descriptor the daemon holds is no way to the file it names.
    int held = open(m_dir.file("secret").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // Seen from the reader, /proc/self is the reader's own process, which does not hold this
    // descriptor.
    std::string ownFd = "/proc/self/fd/" + std::to_string(held);
    // The same descriptor through the daemon's pid, whose descriptor table the client may not look
    // into.
    std::string daemonFd = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(held);

    struct Case {
        const char* name;
        std::string path;
        ClientIdentity who;
        const char* result; // "" when read; else the reason after "PATH: "
    } cases[] = {
        {"a file for everyone", file("open", "open\n", 0644), nobody(), ""},
        {"the client's own file", file("own", "own\n", 0600, kNobody, kNobody), nobody(), ""},
        {"a file of root's", m_dir.file("secret"), nobody(), "Permission denied"},
        {"a file in a folder of root's", m_dir.file("closed/inside"), nobody(), "Permission denied"},
        {"the client's link to a file of root's", m_dir.file("link"), nobody(), "Permission denied"},
        {"the group's file, as the primary group", file("group1", "group\n", 0640, 0, kGroup), nobody(kGroup), ""},
        {"the group's file, as a supplementary group", file("group2", "group\n", 0640, 0, kGroup),
         nobody(kNobody, {kGroup}), ""},
        {"the group's file, not in the group", file("group3", "group\n", 0640, 0, kGroup), nobody(kNobody, {1, 2}),
         "Permission denied"},
        {"a descriptor of the daemon's through its own /proc", ownFd, nobody(), "No such file or directory"},
        {"a descriptor of the daemon's through the daemon's /proc", daemonFd, nobody(), "Permission denied"},
        {"a missing file", m_dir.file("missing"), nobody(), "No such file or directory"},
        {"a named pipe", m_dir.file("fifo"), nobody(), "not a regular file"},
        {"a folder", m_dir.path(), nobody(), "not a regular file"},
        {"a device", "/dev/zero", nobody(), "not a regular file"},
        {"a file too large", file("large", std::string(1025, 'x'), 0644), nobody(), "larger than 1024 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset so that each case shows a failed read emptying the output and a successful one
        // replacing it.
        std::string read = "left over";
        CString reason;
        // A limit of 1024 bytes: the 1025-byte file is one byte over it.
        bool ok = UserFile::read(&c.who, c.path.c_str(), 1024, read, reason);
        if (*c.result == '\0') {
            EXPECT_TRUE(ok) << text(reason);
            // Compared with what the test itself, as root, reads from the same path.
            EXPECT_EQ(read, readWholeFile(c.path));
        } else {
            EXPECT_FALSE(ok);
            // Each reason is the path, a colon and a space, then the cause, as in "<dir>/secret:
            // Permission denied".
            EXPECT_EQ(text(reason), c.path + ": " + c.result);
            EXPECT_EQ(read, "");
        }
    }
    close(held);
}

// The reader is a fork of the daemon: /proc would show the daemon's memory
// and its links would lead where the daemon stands. Nothing there is read,
// for a client or for the daemon itself.
TEST_F(UserFileTest, NothingOfTheKernelsViewsIsRead)
{
    // The one file that may be read here; it is also what the daemon's cwd and root links below
    // lead to.
    const std::string open = file("open", "open\n", 0644);
    const std::string kernelView = "a file of the kernel's process or system view (/proc, /sys), never read";
    const std::string throughLink =
        "its path leads through a link of /proc (such as /proc/self/cwd) or through too many symbolic links";
    // Makes a symbolic link owned by the client, so a case turns on where the link leads, not on
    // who made it.
    auto link = [&](const std::string& name, const std::string& target) {
        std::string path = m_dir.file(name);
        EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
        EXPECT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
        return path;
    };
    // A descriptor the daemon itself holds, for the /proc/self/fd and /dev/fd cases.
    int held = ::open(open.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string noDescriptor = "No such file or directory"; // the reader keeps none of the daemon's
    struct Case {
        const char* name;
        std::string path;
        // The reason after "PATH: ", or empty when the file is to be read.
        std::string result;
        std::string daemonResult = std::string(); // when not that of a client
    } cases[] = {
        {"the reader's own memory map", "/proc/self/maps", kernelView},
        {"its summary", "/proc/self/smaps_rollup", kernelView},
        {"the daemon's status by its pid", "/proc/" + std::to_string(getpid()) + "/status", kernelView},
        {"a file of the system's view", "/sys/devices/system/cpu/online", kernelView},
        {"the client's link to a file of /proc", link("maps", "/proc/self/maps"), kernelView},
        {"the client's link to /proc/self, and a file in it", link("self", "/proc/self") + "/maps", kernelView},
        {"the daemon's folder", "/proc/self/cwd/" + open.substr(1), throughLink},
        {"the daemon's root", "/proc/self/root" + open, throughLink},
        {"a descriptor", "/proc/self/fd/" + std::to_string(held), noDescriptor, throughLink},
        {"a descriptor through /dev/fd", "/dev/fd/" + std::to_string(held), noDescriptor, throughLink},
        {"the client's link into the daemon's root", link("root", "/proc/self/root") + open, throughLink},
        {"a file of everyone's beside them", open, ""},
    };
    // Every case runs twice: once for a client identity and once for the daemon itself, given as a
    // null identity.
    ClientIdentity client = nobody();
    const ClientIdentity* requesters[] = {&client, nullptr};
    for (const ClientIdentity* who : requesters) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (who ? " for a client" : " for the daemon"));
            // Only a /sys path the test cannot read is skipped; a readable one must still be
            // refused.
            if (access(c.path.c_str(), R_OK) != 0 && c.path.compare(0, 5, "/sys/") == 0)
                continue; // no sysfs here
            std::string read = "left over";
            CString reason;
            // A limit of 1 << 20 = 1048576 bytes, so size is never what refuses these files.
            bool ok = UserFile::read(who, c.path.c_str(), 1 << 20, read, reason);
            // The daemon's expected result replaces the client's only where one is given: for the
            // two descriptor cases a client meets a missing descriptor, the daemon a refused link.
            const std::string& result = !who && !c.daemonResult.empty() ? c.daemonResult : c.result;
            if (result.empty()) {
                EXPECT_TRUE(ok) << text(reason);
                EXPECT_EQ(read, "open\n");
            } else {
                EXPECT_FALSE(ok);
                EXPECT_EQ(text(reason), c.path + ": " + result);
                EXPECT_EQ(read, "");
            }
        }
    }
    close(held);
}

// A kernel (or a container's filter) without openat2 could not keep the
// links of /proc from being followed: nothing is read then.
TEST_F(UserFileTest, WithoutOpenat2NothingIsRead)
{
#ifndef __NR_openat2
    GTEST_SKIP() << "no openat2 number here";
#else
    const std::string open = file("open", "open\n", 0644);
    // The child reports its outcome through this pipe as a single text.
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    // A seccomp filter cannot be removed once installed and is inherited, so it goes into a forked
    // child and the rest of the suite keeps openat2.
    pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        // Loads the syscall number; for openat2 the jump falls through to the ENOSYS return, as on
        // a kernel without it, while any other call skips one statement and is allowed.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        // No-new-privileges is set first because the kernel asks for it before a filter unless the
        // process holds CAP_SYS_ADMIN; exit code 2 marks a filter that could not be set.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(2);
        std::string read;
        CString reason;
        // The daemon's own read with no client, so a refusal can only come from openat2 being
        // unavailable.
        bool ok = UserFile::read(nullptr, open.c_str(), 1024, read, reason);
        std::string said = (ok ? "read: " : "refused: ") + text(reason) + read;
        ssize_t written = write(result[1], said.data(), said.size());
        // _exit skips the framework's and the static destructors in the child; the code is 0 only
        // when the whole text reached the pipe, 3 otherwise.
        _exit(written == ssize_t(said.size()) ? 0 : 3);
    }
    // The parent closes its write end so that the read loop sees end of file once the child has
    // exited.
    close(result[1]);
    std::string said;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(result[0], buffer, sizeof buffer)) > 0)
        said.append(buffer, size_t(n));
    close(result[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A nonzero status is the child's own 2 or 3, or a signal, and is printed as it stands.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(said, "refused: " + open +
                        ": this kernel cannot open a file without following links of /proc (openat2, Linux 5.6 or later)");
#endif
}

TEST_F(UserFileTest, WithoutAClientTheDaemonsOwnRightsApply)
{
    std::string secret = file("secret", "root only\n", 0600);
    // A default-made identity is expected to read root's 0600 file just as the null one does.
    ClientIdentity root;
    const ClientIdentity* requesters[] = {nullptr, &root};
    for (const ClientIdentity* who : requesters) {
        std::string read;
        CString reason;
        EXPECT_TRUE(UserFile::read(who, secret.c_str(), 1024, read, reason)) << text(reason);
        EXPECT_EQ(read, "root only\n");
    }
}

// The reader runs while other threads do: every read gets its own file
// whole, and no child or descriptor stays behind.
TEST_F(UserFileTest, ConcurrentReadsLeaveNothingBehind)
{
    std::vector<std::string> paths;
    // Four files of 70000 to 70003 bytes, each filled with a letter of its own, so a truncated or
    // crossed read shows.
    for (int i = 0; i < 4; ++i)
        paths.push_back(file("f" + std::to_string(i), std::string(70000 + i, char('a' + i)), 0644));
    std::string secret = file("secret", "root only\n", 0600);
    // Descriptor and child counts taken before any read, compared again after every thread has
    // joined.
    int fdsBefore = openDescriptorCount();
    int childrenBefore = countChildren();

    std::vector<std::thread> threads;
    // One counter per thread, so no thread writes to another's slot.
    std::vector<int> failures(paths.size(), 0);
    for (size_t t = 0; t < paths.size(); ++t) {
        threads.emplace_back([&, t] {
            ClientIdentity who = nobody();
            for (int i = 0; i < 15; ++i) {
                std::string read;
                CString reason;
                // Each thread reads its own file as the client and compares it with the file read
                // directly.
                if (!UserFile::read(&who, paths[t].c_str(), 100000, read, reason) || read != readWholeFile(paths[t]))
                    ++failures[t];
                // The refused read reuses the string that still holds the file read just before,
                // so it also checks that a refusal empties the output.
                if (UserFile::read(&who, secret.c_str(), 100000, read, reason) || !read.empty())
                    ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (size_t t = 0; t < paths.size(); ++t)
        EXPECT_EQ(failures[t], 0) << paths[t];
    EXPECT_EQ(openDescriptorCount(), fdsBefore);
    // countChildren counts zombies as well, so a reader process that was never waited for shows up
    // here.
    EXPECT_EQ(countChildren(), childrenBefore);
}

} // namespace
