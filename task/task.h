#pragma once

// One step of a connection command. A task is owned by exactly one list of one
// command; execute returns true when the step succeeded or when its failure
// must not stop the command.
class CommandTask {
public:
    CommandTask();
    virtual ~CommandTask();
    CommandTask(const CommandTask&) = delete;
    CommandTask& operator=(const CommandTask&) = delete;

    virtual bool execute() = 0;
};
