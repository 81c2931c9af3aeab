/*
 * Builds the WireGuard folder's path under the system configuration path.
 */
#include "protocol/wireguardfolder.h"

#include "util/filesystem.h"

CString WireguardFolder::path()
{
    CString support = FileSystem::GetSystemConfigPath();
    return CString::FormatStr("%s/wireguard", support.m_text ? support.m_text : "");
}
