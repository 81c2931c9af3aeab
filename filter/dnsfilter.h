#pragma once

#include "filter/filter.h"

// Only an applied flag that follows the DNS filter task; no system effect.
class DNSFilter : public Filter {
public:
    DNSFilter();
    ~DNSFilter() override;
    bool apply(const char* adapterName) override;
    bool revert() override;
    bool addFilters();
};
