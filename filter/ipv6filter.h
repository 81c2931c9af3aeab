#pragma once

#include "filter/filter.h"

// IPv6 leak protection: IPv6 off on every network service whose IPv6 is
// automatic; reverting sets every service whose IPv6 is off to automatic.
class IPv6Filter : public Filter {
public:
    // The shell pipelines over networksetup.
    static const char* const kOffPipeline;
    static const char* const kOnPipeline;

    IPv6Filter();
    ~IPv6Filter() override;
    bool apply(const char* adapterName) override;
    bool revert() override;
    bool addFilters();
};
