#pragma once

#include <functional>
#include <string>

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Sets (or unsets, with a null value) an environment variable for the scope and
// makes PlatformEnv read the environment again; restores both on destruction.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_hadOld;
};

std::string readWholeFile(const std::string& path);
bool writeWholeFile(const std::string& path, const std::string& contents, int mode = 0644);

// Absolute paths of the source and build trees.
std::string sourceDir();
std::string binaryDir();

// Polls done() every millisecond; false when it is still false after timeoutMs.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Registers a global test environment that points PELLORIX_ROOT at a fresh
// temporary folder for the whole test program. Use at namespace scope:
//   const bool g_sandbox = installSandboxRoot();
bool installSandboxRoot();
