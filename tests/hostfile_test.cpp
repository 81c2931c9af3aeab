// The hosts-file editor on a hosts file in the sandbox root.
#include "util/hostfile.h"
#include "tests/testsupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every entry the editor adds is expected to sit alone between these two marker lines, each ending
// in a newline.
const std::string kBegin = "# begin velmora custom proxy\n";
const std::string kEnd = "# end velmora custom proxy\n";
// Two ordinary lines that every add and remove must leave exactly as they are.
const std::string kBase = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";

// The exact text one added entry is expected to take: begin marker, address, a tab, the name, a
// newline, end marker.
std::string block(const std::string& address, const std::string& name)
{
    return kBegin + address + "\t" + name + "\n" + kEnd;
}

class Hosts : public ::testing::Test {
protected:
    // m_root can use m_dir.path() here only because m_dir is declared first and so is constructed
    // first; etc is made so that hostsPath() can be written.
    Hosts() : m_root("PELLORIX_ROOT", m_dir.path().c_str()) { mkdir(m_dir.file("etc").c_str(), 0755); }

    std::string hostsPath() const { return m_dir.file("etc/hosts"); }
    // The file the editor writes before it replaces the hosts file; tests check that it is gone
    // afterwards, and one test blocks it with a directory.
    std::string temporaryPath() const { return m_dir.file("etc/hosts.velmora"); }
    std::string hosts() const { return readWholeFile(hostsPath()); }
    // An ASSERT in a void helper returns only from the helper, so a failed write shows up later as
    // a wrong file comparison.
    void setHosts(const std::string& text, int mode = 0644) const { ASSERT_TRUE(writeWholeFile(hostsPath(), text, mode)); }

    TempDir m_dir;
    ScopedEnv m_root;
};

// Each case adds the same entry twice, so every expected text proves the second call changes
// nothing; an unmarked matching line already counts as present, and a different name gets a block
// of its own after the existing one.
TEST_F(Hosts, AddWritesTheEntryOnceBetweenItsMarkers)
{
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"plain", kBase, kBase + block("192.0.2.5", "api.example.com")},
        {"already there", kBase + block("192.0.2.5", "api.example.com"), kBase + block("192.0.2.5", "api.example.com")},
        {"there without markers", "192.0.2.5\tapi.example.com\n" + kBase, "192.0.2.5\tapi.example.com\n" + kBase},
        {"empty file", "", block("192.0.2.5", "api.example.com")},
        {"other name", kBase + block("192.0.2.5", "www.example.com"),
         kBase + block("192.0.2.5", "www.example.com") + block("192.0.2.5", "api.example.com")},
    };
    for (const Case& c : cases) {
        setHosts(c.before);
        EXPECT_TRUE(HostFile::addEntry("192.0.2.5", "api.example.com")) << c.name;
        EXPECT_TRUE(HostFile::addEntry("192.0.2.5", "api.example.com")) << c.name;
        EXPECT_EQ(hosts(), c.after) << c.name;
    }
}

TEST_F(Hosts, RemoveTakesOnlyTheEntryAndItsOwnMarkers)
{
    const std::string a = block("192.0.2.5", "api.example.com");
    const std::string b = block("192.0.2.6", "www.example.com");
    const std::string line = "192.0.2.5\tapi.example.com\n";
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    // A removal takes every marked block of this entry and any bare matching line, and a frame
    // whose lines are all the entry goes whole; markers that frame other text stay, so "stray
    // markers stay" keeps the first begin/end pair.
    const std::vector<Case> cases = {
        {"alone", kBase + a, kBase},
        {"before another", kBase + a + b, kBase + b},
        {"after another", kBase + b + a, kBase + b},
        {"between others", b + a + kBase + b, b + kBase + b},
        {"twice", a + kBase + a, kBase},
        {"without markers", line + kBase + b, kBase + b},
        {"two lines in one frame", kBegin + line + line + kEnd + b, b},
        {"stray markers stay", kBegin + kBase + kEnd + a, kBegin + kBase + kEnd},
    };
    for (const Case& c : cases) {
        setHosts(c.before);
        EXPECT_TRUE(HostFile::removeEntry("192.0.2.5", "api.example.com")) << c.name;
        EXPECT_EQ(hosts(), c.after) << c.name;
        // No run may leave the temporary file behind, whatever the case.
        EXPECT_NE(access(temporaryPath().c_str(), F_OK), 0) << c.name;
    }
}

TEST_F(Hosts, RemovingAnAbsentEntryChangesNothing)
{
    // The trailing begin marker with no end must also survive a no-op removal.
    const std::string text = kBase + block("192.0.2.6", "www.example.com") + kBegin;
    setHosts(text);
    struct stat before;
    ASSERT_EQ(stat(hostsPath().c_str(), &before), 0);
    EXPECT_TRUE(HostFile::removeEntry("192.0.2.5", "api.example.com"));
    struct stat after;
    ASSERT_EQ(stat(hostsPath().c_str(), &after), 0);
    EXPECT_EQ(hosts(), text);
    // An unchanged inode shows the file was not replaced when there was nothing to remove.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_NE(access(temporaryPath().c_str(), F_OK), 0);
}

TEST_F(Hosts, RemoveReplacesTheFileKeepingOwnerAndMode)
{
    setHosts(kBase + block("192.0.2.5", "api.example.com"), 0640);
    // The owner and group ids are set so the replacement can be checked to carry them over.
    ASSERT_EQ(chown(hostsPath().c_str(), 1234, 5678), 0);
    struct stat before;
    ASSERT_EQ(stat(hostsPath().c_str(), &before), 0);
    ASSERT_TRUE(HostFile::removeEntry("192.0.2.5", "api.example.com"));
    struct stat after;
    ASSERT_EQ(stat(hostsPath().c_str(), &after), 0);
    EXPECT_EQ(hosts(), kBase);
    EXPECT_NE(before.st_ino, after.st_ino); // renamed in, never rewritten in place
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
    // The file starts at 0640, and the replacement is expected at 0644.
    EXPECT_EQ(after.st_mode & 07777, 0644u); // readable by everyone
}

TEST_F(Hosts, AFailedReplaceKeepsTheHostsFile)
{
    const std::string text = kBase + block("192.0.2.5", "api.example.com");
    setHosts(text);
    // Something that is not a file stands where the new file goes.
    ASSERT_EQ(mkdir(temporaryPath().c_str(), 0755), 0);
    // The replacement cannot be put in place because a directory stands at the temporary path, so
    // removal reports failure and the original text stays.
    EXPECT_FALSE(HostFile::removeEntry("192.0.2.5", "api.example.com"));
    EXPECT_EQ(hosts(), text);
}

TEST_F(Hosts, MissingHostsFileFails)
{
    // Without etc/hosts both calls fail, and the check below shows neither one creates the file.
    EXPECT_FALSE(HostFile::addEntry("192.0.2.5", "api.example.com"));
    EXPECT_FALSE(HostFile::removeEntry("192.0.2.5", "api.example.com"));
    EXPECT_NE(access(hostsPath().c_str(), F_OK), 0);
}

TEST_F(Hosts, AnEntryThatIsNotOneWholeLineIsRefused)
{
    setHosts(kBase);
    // 1023 - 2 - 9 = 1012 characters, so a 9-character address, a tab, 1012 name characters and a
    // newline make a 1023-byte line; tooLong makes it 1024.
    const std::string longest(1023 - 2 - 9, 'n'); // "192.0.2.5", a tab, the name and a newline
    const std::string tooLong = longest + "n";
    struct Case {
        std::string address;
        std::string name;
        bool added;
    };
    // Beyond the length limit, a name with an embedded newline (which would add a second line) and
    // an address with a carriage return are both refused.
    const std::vector<Case> cases = {
        {"192.0.2.5", longest, true},
        {"192.0.2.5", tooLong, false},
        {"192.0.2.5", "api.example.com\n192.0.2.66\tbank.example.com", false},
        {"192.0.2.5\r", "api.example.com", false},
    };
    for (const Case& c : cases) {
        setHosts(kBase);
        EXPECT_EQ(HostFile::addEntry(c.address.c_str(), c.name.c_str()), c.added) << c.name.size();
        // A refused entry must leave the file exactly as the base text.
        EXPECT_EQ(hosts(), c.added ? kBase + block(c.address, c.name) : kBase) << c.name.size();
    }
}

} // namespace
