/*
 * Builds one VPNStateReport from the context's connection record and sends it to listeners, with
 * the status set to RUNNING before and FINISHED after.
 */
#include "command/getvpnstatecommand.h"

#include <cstdio>

#include "core/connectioninfo.h"
#include "core/reports.h"

GetVPNStateCommand::GetVPNStateCommand(ConnectionContext& context) : Command(context) {}

GetVPNStateCommand::~GetVPNStateCommand() {}

void GetVPNStateCommand::execute()
{
    start();
}

void GetVPNStateCommand::run()
{
    setStatus(RUNNING);
    VPNStateReport report;
    report.type = CoreEnumTypes::GET_VPN_STATE;
    // These defaults, an empty server text and no protocol, stay when the record holds no
    // parameters or no server address.
    report.serverIP[0] = 0;
    report.protocol = CoreEnumTypes::NONE;
    {
        GuardedPtr<ConnectionInfo> info = context().getConnectionInfo();
        report.status = info->status();
        const CommandParameters* params = info->params();
        if (params && params->serverAddr()) {
            snprintf(report.serverIP, sizeof(report.serverIP), "%s", params->serverAddr());
            report.protocol = params->vpnProto();
        }
    }
    notify(&report);
    setStatus(FINISHED);
}
