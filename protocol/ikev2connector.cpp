#include "protocol/ikev2connector.h"

IKEv2Connector::IKEv2Connector()
    : m_cancelled(false), m_attempt(0), m_monitor(new IKEv2Monitor(this)), m_sendBytes(new IKEv2SendBytes(this))
{
}

IKEv2Connector::~IKEv2Connector() {}

bool IKEv2Connector::connect(const CommandParameters*)
{
    return false;
}

bool IKEv2Connector::disconnect()
{
    return disconnect(0);
}

bool IKEv2Connector::disconnect(unsigned int)
{
    return true;
}
