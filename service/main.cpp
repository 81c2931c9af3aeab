#include "log/diagnosticslog.h"
#include "service/xpcservicemanager.h"
#include "util/process.h"

// The two property lists travel inside the executable, each in a section of
// its own, byte for byte as the files in service/plists (the Info.plist after
// the build filled in the team identifier):
//   objcopy -O binary --only-section=.launchd_plist com.velmora.Pellorix launchd.plist
//   objcopy -O binary --only-section=.info_plist com.velmora.Pellorix Info.plist
// The build passes the folder of the final files as PELLORIX_PLIST_DIR.
#ifndef PELLORIX_PLIST_DIR
#error "PELLORIX_PLIST_DIR must name the folder of launchd.plist and Info.plist"
#endif

__asm__(".pushsection .launchd_plist,\"a\",@progbits\n"
        ".incbin \"" PELLORIX_PLIST_DIR "/launchd.plist\"\n"
        ".popsection\n"
        ".pushsection .info_plist,\"a\",@progbits\n"
        ".incbin \"" PELLORIX_PLIST_DIR "/Info.plist\"\n"
        ".popsection\n");

int main(int argc, char** argv, char** envp)
{
    logPlatformDiagnostics();
    // Before anything can run a shell: the stand-in tools come first on PATH.
    g_EnvironmentVariables = XPCServiceManager::prepareEnvironment(envp);
    int status;
    {
        XPCServiceManager manager(argc, argv);
        status = manager.start();
    }
    return status;
}
