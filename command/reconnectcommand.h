#pragma once

#include <memory>

#include "command/connectcommand.h"

// A connect command with the merged parameters the dispatcher prepared; it
// announces RECONNECTING before CONNECT_STARTED.
class ReconnectCommand : public ConnectCommand {
public:
    // Copies the parameters when params holds any; the caller keeps its pointer.
    ReconnectCommand(ConnectionContext& context, std::unique_ptr<CommandParameters>& params);
    ~ReconnectCommand() override;

    bool isValid() const;
    void run() override;

    bool m_valid;
};
