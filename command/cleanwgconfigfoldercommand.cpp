#include "command/cleanwgconfigfoldercommand.h"

#include "core/connectioninfo.h"
#include "core/reports.h"
#include "log/log.h"
#include "protocol/wireguardconnector.h"
#include "util/filesystem.h"
#include "util/nstring.h"
#include "util/trustedpath.h"

#include <cerrno>
#include <sys/stat.h>

CleanWGConfigFolderCommand::CleanWGConfigFolderCommand(ConnectionContext& context) : Command(context) {}

CleanWGConfigFolderCommand::~CleanWGConfigFolderCommand() {}

void CleanWGConfigFolderCommand::execute()
{
    start();
}

void CleanWGConfigFolderCommand::run()
{
    setStatus(RUNNING);
    CleanWGReport report;
    report.type = CoreEnumTypes::CLEAN_WG_FOLDER_STATUS;
    report.result = false;

    CString support = FileSystem::GetSystemConfigPath();
    ByteArray<1024> path("%s%c%s", support.m_text ? support.m_text : "", '/', "wireguard");

    CoreEnumTypes::ConnectionStatus status;
    {
        GuardedPtr<ConnectionInfo> info = context().getConnectionInfo();
        status = info->status();
    }
    if (status == CoreEnumTypes::NOT_CONNECTED || status == CoreEnumTypes::DISCONNECTED) {
        CString errorText;
        // Root deletes what the folder holds: never through a link or in a
        // folder someone else controls. A missing folder is clean.
        struct stat st;
        bool missing = lstat(path.Str(), &st) != 0 && errno == ENOENT;
        if (!missing && !TrustedPath::isTrustedFolder(path.Str(), errorText)) {
            error(__FILE__, __FUNCTION__, __LINE__, "CleanWGConfigFolderCommand: Refusing the folder: %s",
                  errorText.m_text);
        } else {
            // Through the connector, so that a connection it is starting (the
            // record may not show it yet) keeps its keys and configuration.
            WireguardConnector* connector =
                dynamic_cast<WireguardConnector*>(context().getConnector(CoreEnumTypes::WIREGUARD));
            bool cleaned =
                connector ? connector->wipeConfigFolderWhileIdle() : WireguardConnector::wipeConfigFolder();
            // A failed cleaning has logged its reason.
            if (cleaned) {
                info(__FILE__, __FUNCTION__, __LINE__,
                     "CleanWGConfigFolderCommand: the %s folder was successfully cleaned", path.Str());
                report.result = true;
            }
        }
    }
    notify(&report);
    setStatus(FINISHED);
}
