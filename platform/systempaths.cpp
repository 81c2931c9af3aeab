/*
 * Looks up each system path in kTable and puts the sandbox root, when one is set, in front of it;
 * a compile-time check keeps that lookup by index valid.
 */
#include "platform/systempaths.h"

#include "platform/platformenv.h"

namespace {

constexpr bool inOrder()
{
    int index = 0;
    for (const SystemPaths::Entry& entry : SystemPaths::kTable)
        if (static_cast<int>(entry.which) != index++)
            return false;
    return true;
}
static_assert(inOrder(), "SystemPaths::kTable lists the paths in the order of SystemPath");

} // namespace

std::string SystemPaths::path(SystemPath which)
{
    const Entry& entry = kTable[static_cast<int>(which)];
    return entry.insideRoot ? resolve(entry.fixed) : entry.fixed;
}

std::string SystemPaths::resolve(const std::string& fixedPath)
{
    std::string root = PlatformEnv::root();
    // A relative or empty path comes back unchanged; with root "/r", "/etc/hosts" becomes
    // "/r/etc/hosts".
    if (root.empty() || fixedPath.empty() || fixedPath[0] != '/')
        return fixedPath;
    return root + fixedPath;
}
