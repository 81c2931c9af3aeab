#pragma once

#include "util/observer.h"
#include "util/thread.h"

// Hands every notification text of the dispatcher to every admitted client.
// The dispatcher's record is the first character of a NUL-terminated text.
class CoreObserver : public TypedObserver<char> {
public:
    // Queues {"notify": text} for every stored connection in ascending
    // process id and returns; each connection's writer sends it, 10 ms after
    // the previous one.
    void onEvent(Subject* subject, const char& text) override;

    // The pause each client's writer makes after every notification.
    static const int kPacingMs = 10;

private:
    // Notifiers queue one after the other: every client gets the
    // notifications in the same order.
    Mutex m_orderMutex;
};
