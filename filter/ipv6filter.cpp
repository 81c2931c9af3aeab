#include "filter/ipv6filter.h"

#include "log/log.h"
#include "platform/systemshell.h"

// Service names may hold blanks, quotes, backslashes or a leading '*' (a
// disabled service): read them raw, strip the asterisk and pass each one as a
// single quoted argument. The inner commands read nothing of the name list.
const char* const IPv6Filter::kOffPipeline =
    "networksetup -listallnetworkservices | sed \"1 d\" | while IFS= read -r output ;do name=\"${output#\\*}\"; "
    "text=$(networksetup -getinfo \"$name\" </dev/null); if [[ \"$text\" =~ 'IPv6: Automatic' ]]; then printf '%s\\n' "
    "\"$name\"; fi; done | while IFS= read -r name ;do networksetup -setv6off \"$name\" </dev/null; done";

const char* const IPv6Filter::kOnPipeline =
    "networksetup -listallnetworkservices | sed \"1 d\" | while IFS= read -r output ;do name=\"${output#\\*}\"; "
    "text=$(networksetup -getinfo \"$name\" </dev/null); if [[ \"$text\" =~ 'IPv6: Off' ]]; then printf '%s\\n' "
    "\"$name\"; fi; done | while IFS= read -r name ;do networksetup -setv6automatic \"$name\" </dev/null; done";

IPv6Filter::IPv6Filter() {}

IPv6Filter::~IPv6Filter()
{
    if (m_applied)
        revert();
}

bool IPv6Filter::apply(const char*)
{
    revert();
    SystemShell::run(kOffPipeline);
    m_applied = true;
    info(__FILE__, __FUNCTION__, __LINE__, "IPv6Filter: IPv6 Leak Protection Applied");
    return true;
}

bool IPv6Filter::revert()
{
    info(__FILE__, __FUNCTION__, __LINE__, "IPv6Filter: Clean DNS Leak filter");
    SystemShell::run(kOnPipeline);
    m_applied = false;
    info(__FILE__, __FUNCTION__, __LINE__, "IPv6Filter: IPv6 Leak Protection cleaned");
    return true;
}

bool IPv6Filter::addFilters()
{
    return true;
}
