#pragma once

#include "util/nstring.h"

// The WireGuard folder of the support folder: the key pair, the tunnels'
// configuration files and their tools records.
class WireguardFolder {
public:
    static CString path();
};
