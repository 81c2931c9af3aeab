/*
 * Table-driven tests of TrustedPath's checks isTrustedFile and isTrustedFolder, plus
 * makeTrustedFolder. Each Case names a builder that lays out folders, files and links with chosen
 * owners and modes inside a Tree, a path relative to that tree, the expected verdict and, for a
 * refusal, the path the reason must begin with. checkCase runs one case against either check, and
 * the two parameterised suites feed it the file table and the folder table. The builders change
 * owners, so the tests need the privilege to chown. Other tests cover relative and null paths, the
 * real system folders, and making folders under a chosen umask.
 */
#include "util/trustedpath.h"

#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Any uid other than root stands for "another user" here; it is the owner in the cases that must
// be refused.
const uid_t kNobody = 65534;

// A reason whose m_text is null reads as empty, so streaming it and the prefix test never
// dereference a null pointer.
std::string text(const CString& s) { return s.m_text ? s.m_text : ""; }

// Builds a small tree under a fresh root-owned folder (0700, inside /tmp).
class Tree {
public:
    // Names are relative to the tree and nested with "/", so a builder must make a parent before
    // anything inside it.
    std::string path(const std::string& name) const { return m_dir.file(name); }

    // Made 0700, then given its owner (group always 0), then chmodded last, so the final mode,
    // sticky bit included, is exactly the one asked for whatever the umask.
    void folder(const std::string& name, int mode, uid_t owner = 0) const
    {
        ASSERT_EQ(mkdir(path(name).c_str(), 0700), 0) << name;
        ASSERT_EQ(chown(path(name).c_str(), owner, 0), 0);
        ASSERT_EQ(chmod(path(name).c_str(), mode_t(mode)), 0);
    }
    // Same order for files: written 0600 first, so the file is never briefly open to others before
    // its owner and mode are set.
    void file(const std::string& name, int mode, uid_t owner = 0) const
    {
        ASSERT_TRUE(writeWholeFile(path(name), "#!/bin/sh\n", 0600)) << name;
        ASSERT_EQ(chown(path(name).c_str(), owner, 0), 0);
        ASSERT_EQ(chmod(path(name).c_str(), mode_t(mode)), 0);
    }
    // target as written into the link (relative or absolute).
    void link(const std::string& name, const std::string& target, uid_t owner = 0) const
    {
        ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0) << name;
        // lchown changes the link itself and not its target, which lets a link's owner differ from
        // the owner of what it points at.
        ASSERT_EQ(lchown(path(name).c_str(), owner, 0), 0);
    }

private:
    TempDir m_dir;
};

struct Case {
    const char* name;
    void (*build)(const Tree&);
    const char* path;    // inside the tree
    bool trusted;
    const char* culprit; // the path the reason names, inside the tree
};

// Shared builder of a root 0755 file "f", used by the first file case, by the link cases and by
// the "a file" folder case.
void file755(const Tree& t) { t.file("f", 0755); }

// For a refusal the culprit is the first untrusted step: under a root sticky folder d the folder
// is accepted, so for "d/f" owned by another user the blame falls on d/f itself, and for a folder
// d/e of another user on d/e.
const Case kFileCases[] = {
    {"root file", file755, "f", true, ""},
    {"root file read-only", [](const Tree& t) { t.file("f", 0400); }, "f", true, ""},
    {"file of another user", [](const Tree& t) { t.file("f", 0755, kNobody); }, "f", false, "f"},
    {"group-writable file", [](const Tree& t) { t.file("f", 0775); }, "f", false, "f"},
    {"world-writable file", [](const Tree& t) { t.file("f", 0757); }, "f", false, "f"},
    {"folder of another user above",
     [](const Tree& t) { t.folder("d", 0755, kNobody); t.file("d/f", 0755); }, "d/f", false, "d"},
    {"group-writable folder above",
     [](const Tree& t) { t.folder("d", 0775); t.file("d/f", 0755); }, "d/f", false, "d"},
    {"world-writable folder above",
     [](const Tree& t) { t.folder("d", 0777); t.file("d/f", 0755); }, "d/f", false, "d"},
    {"root sticky folder above a root file",
     [](const Tree& t) { t.folder("d", 01777); t.file("d/f", 0755); }, "d/f", true, ""},
    {"root sticky folder above a file of another user",
     [](const Tree& t) { t.folder("d", 01777); t.file("d/f", 0755, kNobody); }, "d/f", false, "d/f"},
    {"root sticky folder above a folder of another user",
     [](const Tree& t) { t.folder("d", 01777); t.folder("d/e", 0755, kNobody); t.file("d/e/f", 0755); },
     "d/e/f", false, "d/e"},
    {"sticky folder of another user",
     [](const Tree& t) { t.folder("d", 01777, kNobody); t.file("d/f", 0755); }, "d/f", false, "d"},
    {"root link to a root file", [](const Tree& t) { file755(t); t.link("l", "f"); }, "l", true, ""},
    {"link of another user", [](const Tree& t) { file755(t); t.link("l", "f", kNobody); }, "l", false, "l"},
    {"root link to a file of another user",
     [](const Tree& t) { t.file("f", 0755, kNobody); t.link("l", "f"); }, "l", false, "f"},
    {"root link out of a folder of another user",
     [](const Tree& t) { t.folder("d", 0755, kNobody); t.file("d/f", 0755); t.link("l", "d/f"); }, "l", false, "d"},
    {"folder on the way a root link to a trusted folder",
     [](const Tree& t) { t.folder("d", 0755); t.file("d/f", 0755); t.link("l", "d"); }, "l/f", true, ""},
    {"folder on the way a link of another user",
     [](const Tree& t) { t.folder("d", 0755); t.file("d/f", 0755); t.link("l", "d", kNobody); }, "l/f", false, "l"},
    {"folder on the way a root link to a folder of another user",
     [](const Tree& t) { t.folder("d", 0755, kNobody); t.file("d/f", 0755); t.link("l", "d"); }, "l/f", false, "d"},
    {"folder on the way a root link to a world-writable folder",
     [](const Tree& t) { t.folder("d", 0777); t.file("d/f", 0755); t.link("l", "d"); }, "l/f", false, "d"},
    {"dot-dot after a linked folder resolves from the target",
     [](const Tree& t) {
         // l points at d/e, so "l/../f" must resolve from the target to d/f, which exists and is
         // trusted; read lexically it would name a missing tree/f.
         t.folder("d", 0755); t.folder("d/e", 0755); t.file("d/f", 0755); t.link("l", "d/e");
     },
     "l/../f", true, ""},
    {"link loop", [](const Tree& t) { t.link("a", "b"); t.link("b", "a"); }, "a", false, "a"},
    {"missing file", [](const Tree&) {}, "f", false, "f"},
    {"a folder", [](const Tree& t) { t.folder("d", 0755); }, "d", false, "d"},
};

// Lets gtest print a case by its name in failure messages instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Builds the case's tree and asks check about its path: the verdict, and for
// a refusal the reason names the culprit first.
void checkCase(const Case& c, bool (*check)(const char*, CString&))
{
    Tree tree;
    c.build(tree);
    // A failed ASSERT inside a builder only returns from that helper, so this stops the case
    // instead of checking a half-built tree.
    if (::testing::Test::HasFatalFailure())
        return;
    CString reason;
    std::string path = tree.path(c.path);
    EXPECT_EQ(check(path.c_str(), reason), c.trusted) << c.name << ": " << text(reason);
    if (!c.trusted) {
        // rfind with position 0 is a starts-with test: the reason must begin with the culprit's
        // full path and ": ", for example "<tree>/d: ..." for an untrusted folder above the file.
        EXPECT_EQ(text(reason).rfind(tree.path(c.culprit) + ": ", 0), 0u)
            << c.name << ": " << text(reason);
    }
}

class TrustedFileTest : public ::testing::TestWithParam<Case> {};

TEST_P(TrustedFileTest, OwnersModesAndLinks)
{
    checkCase(GetParam(), TrustedPath::isTrustedFile);
}

INSTANTIATE_TEST_SUITE_P(Table, TrustedFileTest, ::testing::ValuesIn(kFileCases));

// A link or a sticky world-writable folder is refused as the folder asked about, yet accepted as a
// step on the way, as "l/e" and "d/e" show.
const Case kFolderCases[] = {
    {"root folder", [](const Tree& t) { t.folder("d", 0755); }, "d", true, ""},
    {"root folder only root enters", [](const Tree& t) { t.folder("d", 0700); }, "d", true, ""},
    {"the folder a link", [](const Tree& t) { t.folder("d", 0755); t.link("l", "d"); }, "l", false, "l"},
    {"a folder above a root link",
     [](const Tree& t) { t.folder("d", 0755); t.folder("d/e", 0755); t.link("l", "d"); }, "l/e", true, ""},
    {"a folder above a link of another user",
     [](const Tree& t) { t.folder("d", 0755); t.folder("d/e", 0755); t.link("l", "d", kNobody); }, "l/e", false, "l"},
    {"folder of another user", [](const Tree& t) { t.folder("d", 0755, kNobody); }, "d", false, "d"},
    {"group-writable folder", [](const Tree& t) { t.folder("d", 0775); }, "d", false, "d"},
    {"sticky world-writable folder", [](const Tree& t) { t.folder("d", 01777); }, "d", false, "d"},
    {"inside a sticky folder", [](const Tree& t) { t.folder("d", 01777); t.folder("d/e", 0755); }, "d/e", true, ""},
    {"a file", file755, "f", false, "f"},
    {"missing", [](const Tree&) {}, "d", false, "d"},
};

class TrustedFolderTest : public ::testing::TestWithParam<Case> {};

TEST_P(TrustedFolderTest, OwnersModesAndLinks)
{
    checkCase(GetParam(), TrustedPath::isTrustedFolder);
}

INSTANTIATE_TEST_SUITE_P(Table, TrustedFolderTest, ::testing::ValuesIn(kFolderCases));

TEST(TrustedPathTest, RelativePathsAreRefused)
{
    CString reason;
    EXPECT_FALSE(TrustedPath::isTrustedFile("bin/sh", reason));
    // Refusals name the path as given, followed by ": " and the reason.
    EXPECT_EQ(text(reason), "bin/sh: not an absolute path");
    EXPECT_FALSE(TrustedPath::isTrustedFolder("", reason));
    // An empty path and a null pointer are refused too; for those only the verdict is checked, not
    // the reason.
    EXPECT_FALSE(TrustedPath::isTrustedFile(nullptr, reason));
}

// The system's own paths hold root-owned links (merged /usr, /var/run).
TEST(TrustedPathTest, SystemProgramsAreTrusted)
{
    CString reason;
    EXPECT_TRUE(TrustedPath::isTrustedFile("/bin/sh", reason)) << text(reason);
    // /var/run is a root link on some systems and a real folder on others, so either a pass or
    // exactly this reason is accepted.
    EXPECT_TRUE(TrustedPath::isTrustedFolder("/var/run", reason) || text(reason) == "/var/run: a symbolic link")
        << text(reason);
    // The trailing "." names the folder that the link leads to, which must be trusted either way.
    EXPECT_TRUE(TrustedPath::isTrustedFolder("/var/run/.", reason)) << text(reason);
}

// The daemon's own folders: made where missing, never through a folder or
// link that someone else controls.
TEST(TrustedPathTest, MakeTrustedFolder)
{
    // absent is a path that a refusal must leave uncreated: with l pointing at d, refusing "l/x"
    // must not make d/x through the link.
    struct Case {
        const char* name;
        void (*build)(const Tree&);
        const char* path;
        bool made;
        const char* absent; // must not exist afterwards ("" for none)
    } cases[] = {
        {"missing folders below a trusted one", [](const Tree&) {}, "a/b/c", true, ""},
        {"an existing trusted folder", [](const Tree& t) { t.folder("a", 0700); }, "a", true, ""},
        {"below a root link to a trusted folder",
         [](const Tree& t) { t.folder("d", 0755); t.link("l", "d"); }, "l/x", true, ""},
        {"below a folder of another user",
         [](const Tree& t) { t.folder("d", 0755, kNobody); }, "d/x", false, "d/x"},
        {"below a link to a folder of another user",
         [](const Tree& t) { t.folder("d", 0755, kNobody); t.link("l", "d"); }, "l/x", false, "d/x"},
        {"below a link of another user",
         [](const Tree& t) { t.folder("d", 0755); t.link("l", "d", kNobody); }, "l/x", false, "d/x"},
        {"below a world-writable folder", [](const Tree& t) { t.folder("d", 0777); }, "d/x", false, "d/x"},
        {"the folder itself a link", [](const Tree& t) { t.folder("d", 0755); t.link("l", "d"); }, "l", false, ""},
        {"the folder itself group-writable", [](const Tree& t) { t.folder("d", 0775); }, "d", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        c.build(tree);
        CString reason;
        std::string path = tree.path(c.path);
        // The umask is narrowed around the call and restored at once, so the mode checks below
        // show what makeTrustedFolder sets itself.
        mode_t old = umask(077);
        bool made = TrustedPath::makeTrustedFolder(path.c_str(), reason);
        umask(old);
        EXPECT_EQ(made, c.made) << text(reason);
        struct stat st;
        if (c.made) {
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            // The made folder must have neither the group nor the other write bit.
            EXPECT_EQ(st.st_mode & 022, 0u);
        }
        // An empty absent string means there is nothing to check for that case.
        if (*c.absent) {
            EXPECT_NE(lstat(tree.path(c.absent).c_str(), &st), 0) << c.absent;
        }
    }
    // Made with 0755 whatever the umask.
    Tree tree;
    CString reason;
    mode_t old = umask(077);
    EXPECT_TRUE(TrustedPath::makeTrustedFolder(tree.path("m/n").c_str(), reason)) << text(reason);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(tree.path("m").c_str(), &st), 0);
    // The 07777 mask also keeps the sticky and set-id bits, so the folder must be exactly 0755
    // even under umask 077.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

} // namespace
