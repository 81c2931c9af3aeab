/*
 * Runs a connect with parameters copied at construction and sets m_isReconnect while the inherited
 * connect runs. Without parameters it sends only an echoed log event with NOT_CONNECTED status.
 */
#include "command/reconnectcommand.h"

#include "protocol/vpnconnector.h"

// The base gets no parameters. m_params receives a copy instead, and m_valid records whether there
// was one to copy.
ReconnectCommand::ReconnectCommand(ConnectionContext& context, std::unique_ptr<CommandParameters>& params)
    : ConnectCommand(context, nullptr), m_valid(false)
{
    if (params) {
        m_params.reset(new CommandParameters(*params));
        m_valid = true;
    }
}

ReconnectCommand::~ReconnectCommand() {}

bool ReconnectCommand::isValid() const
{
    return m_valid;
}

void ReconnectCommand::run()
{
    m_isReconnect = true;
    if (m_valid) {
        ConnectCommand::run();
        m_isReconnect = false;
        return;
    }
    setStatus(RUNNING);
    char message[] = "the reconnect command can't be started on this context";
    ConnectorEvent event;
    event.kind = ConnectorEvent::EVENT_LOG_ECHOED;
    event.value1 = message;
    event.value2 = nullptr;
    event.status = CoreEnumTypes::NOT_CONNECTED;
    notify(&event);
    setStatus(FINISHED);
}
